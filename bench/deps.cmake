zel_bench_deps(accumulator_bench zel::zel_proxy)
