zel_bench_deps(accumulator_bench zel::zel_proxy)
zel_bench_deps(reader_bench zel::packet_handling)
zel_bench_deps(transmitter_bench zel::zel_proxy PkgConfig::HTTPLIB)
zel_bench_deps(mirror_bench zel::packet_handling)
zel_bench_deps(intake_bench zel::fnf_veth)
# The benches that drive the built agent from outside (bench/agent_bench.h): the load
# generator of tools/, the batch decoder for their data sink, the process runner and the
# management-API client of test_support/.
foreach(stem path_bench mirror_bench spool_bench)
  if(NOT TARGET ${stem})
    continue()
  endif()
  target_link_libraries(${stem} PRIVATE zel::test_support zel::tools PkgConfig::HTTPLIB PkgConfig::ZSTD)
  target_compile_definitions(${stem} PRIVATE ZEL_PROXY_BIN="${CMAKE_BINARY_DIR}/zel-proxy")
  add_dependencies(${stem} zel-proxy)
endforeach()
