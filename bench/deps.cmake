zel_bench_deps(accumulator_bench zel::zel_proxy)
zel_bench_deps(reader_bench zel::packet_handling)
zel_bench_deps(intake_bench zel::fnf_veth)
