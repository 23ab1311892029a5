# Shared helpers for the folder CMakeLists.

# Warnings for our own code.
function(zel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# zel_library(NAME <name> [SOURCES ...] [DEPS ...])
# One library per folder: target zel_<name>, alias zel::<name>. Without SOURCES the
# folder's *.cc files that are not tests are taken.
function(zel_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(FILTER ARG_SOURCES EXCLUDE REGEX "_test\\.cc$")
  endif()
  add_library(zel_${ARG_NAME} STATIC ${ARG_SOURCES})
  add_library(zel::${ARG_NAME} ALIAS zel_${ARG_NAME})
  target_include_directories(zel_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zel_${ARG_NAME} PUBLIC ${ARG_DEPS})
  zel_warnings(zel_${ARG_NAME})
endfunction()

# zel_add_test(NAME <name> [SOURCES ...] [DEPS ...] [LABEL unit|integration] [TIMEOUT s] [TSAN])
# A GoogleTest executable whose cases are registered one by one with ctest. Without
# SOURCES the folder's *_test.cc files are taken. TSAN marks it for the thread-sanitizer
# pass (label "<label>_tsan").
function(zel_add_test)
  if(NOT ZEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "TSAN" "NAME;LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # One label a test (gtest_discover_tests cannot pass a list); `ctest -L tsan` matches
  # "unit_tsan" and "integration_tsan" as well.
  set(labels ${ARG_LABEL})
  if(ARG_TSAN)
    set(labels ${ARG_LABEL}_tsan)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${ARG_NAME} PRIVATE
    ZEL_PROXY_BIN="${CMAKE_BINARY_DIR}/zel-proxy"
    ZEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  zel_warnings(${ARG_NAME})
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
