zel_bench_deps(reader_bench zel::packet_handling)
