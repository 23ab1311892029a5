zel_bench_deps(accumulator_bench zel::zel_proxy)
zel_bench_deps(reader_bench zel::packet_handling)
zel_bench_deps(transmitter_bench zel::zel_proxy PkgConfig::HTTPLIB)
zel_bench_deps(mirror_bench zel::packet_handling)
