# Breakpad's Linux client, built once per build directory from its registry package.
#
# Provides:
#   breakpad::headers     include root of the client (as system includes), no library
#   breakpad::client      libbreakpad_client.a with its headers and Threads
#   ZEL_MINIDUMP_DUMP     (cache) the shipped minidump_dump reader, for tests
#   zel_export_breakpad(<executable>)
#                         links the client into an executable and exports the handler
#                         symbols that libruptor.so resolves from it at load time
#   zel_link_crash_reporting(<executable>)
#                         everything a program needs for crash reporting: the binding
#                         zel::crashpad (which brings libruptor.so, the client and the
#                         export options to whatever links it) and an RPATH of $ORIGIN
#                         so that build/libruptor.so is found
#
# The client is built by scripts/build-breakpad.sh into <build>/_deps/breakpad at
# configure time and reused while present. It is never built with the sanitizer flags
# of the surrounding build: the script runs with a clean compiler environment.
include_guard(GLOBAL)

set(ZEL_BREAKPAD_DIR "${CMAKE_BINARY_DIR}/_deps/breakpad" CACHE PATH
    "Where the Breakpad client is fetched and built")

execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-breakpad.sh ${ZEL_BREAKPAD_DIR}
  RESULT_VARIABLE _zel_breakpad_rc)
if(NOT _zel_breakpad_rc EQUAL 0)
  message(FATAL_ERROR "building the Breakpad client failed (scripts/build-breakpad.sh)")
endif()

set(_zel_breakpad_src "${ZEL_BREAKPAD_DIR}/package/deps/breakpad/src")
set(ZEL_MINIDUMP_DUMP "${ZEL_BREAKPAD_DIR}/package/bin/linux-x64/minidump_dump" CACHE INTERNAL
    "minidump_dump shipped with the Breakpad package")

add_library(breakpad::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(breakpad::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_zel_breakpad_src}")

add_library(breakpad::client STATIC IMPORTED GLOBAL)
set_target_properties(breakpad::client PROPERTIES
  IMPORTED_LOCATION "${_zel_breakpad_src}/client/linux/libbreakpad_client.a"
  INTERFACE_LINK_LIBRARIES "breakpad::headers;Threads::Threads")

# The Breakpad symbols libruptor.so calls: the handler's constructor, destructor
# (complete and base object variants) and SimulateSignalDelivery, and the descriptor's
# assignment (which draws a fresh dump name after a dump on demand). Only these enter
# the dynamic symbol table.
set(_zel_breakpad_ctor _ZN15google_breakpad16ExceptionHandlerC1ERKNS_18MinidumpDescriptorEPFbPvEPFbS3_S4_bES4_bi)
set(_zel_breakpad_ctor2 _ZN15google_breakpad16ExceptionHandlerC2ERKNS_18MinidumpDescriptorEPFbPvEPFbS3_S4_bES4_bi)
set(_zel_breakpad_dtor _ZN15google_breakpad16ExceptionHandlerD1Ev)
set(_zel_breakpad_dtor2 _ZN15google_breakpad16ExceptionHandlerD2Ev)
set(_zel_breakpad_sim _ZN15google_breakpad16ExceptionHandler22SimulateSignalDeliveryEi)
set(_zel_breakpad_assign _ZN15google_breakpad18MinidumpDescriptoraSERKS0_)
set(ZEL_BREAKPAD_DYNAMIC_LIST "${CMAKE_BINARY_DIR}/breakpad-exports.list" CACHE INTERNAL "")
file(CONFIGURE OUTPUT ${ZEL_BREAKPAD_DYNAMIC_LIST} CONTENT
"{
  ${_zel_breakpad_ctor};
  ${_zel_breakpad_ctor2};
  ${_zel_breakpad_dtor};
  ${_zel_breakpad_dtor2};
  ${_zel_breakpad_sim};
  ${_zel_breakpad_assign};
};
")
set(ZEL_BREAKPAD_LINK_OPTIONS
  "-Wl,--require-defined=${_zel_breakpad_ctor}"
  "-Wl,--require-defined=${_zel_breakpad_dtor}"
  "-Wl,--require-defined=${_zel_breakpad_sim}"
  "-Wl,--require-defined=${_zel_breakpad_assign}"
  "-Wl,--dynamic-list=${ZEL_BREAKPAD_DYNAMIC_LIST}"
  CACHE INTERNAL "")

function(zel_export_breakpad target)
  target_link_libraries(${target} PRIVATE breakpad::client)
  # --require-defined pulls the archive members in even though only the shared library
  # refers to them, and fails the link if they are missing.
  target_link_options(${target} PRIVATE ${ZEL_BREAKPAD_LINK_OPTIONS})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZEL_BREAKPAD_DYNAMIC_LIST})
endfunction()

function(zel_link_crash_reporting target)
  # zel::crashpad carries libruptor.so, the client and the export options with it.
  target_link_libraries(${target} PRIVATE zel::crashpad)
  # libruptor.so sits beside the program in the build directory.
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN")
endfunction()
