zel_bench_deps(accumulator_bench zel::zel_proxy)
zel_bench_deps(mirror_bench zel::packet_handling)
