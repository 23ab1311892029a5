# Entry points for people and CI. Each target installs what is missing first.
JOBS ?= $(shell nproc)
BUILD ?= build
CONFIG ?= examples/local.json

.PHONY: deps build test test-sanitize run bench fuzz package clean soak

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# ASan+UBSan over every test, then TSan over the concurrency-heavy ones.
test-sanitize: deps
	cmake -S . -B build-asan -G Ninja -DZEL_SANITIZE=address -DZEL_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)
	cmake -S . -B build-tsan -G Ninja -DZEL_SANITIZE=thread -DZEL_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L tsan

# The Debian package build/zel-proxy_<version>_amd64.deb (programs, crash library, unit,
# conffile, man pages), built with dpkg-deb.
package: build
	cmake --build $(BUILD) -j $(JOBS) --target deb

# The agent with a local stand-in for the cloud and a short burst of flows.
run: build
	@scripts/run-demo.sh $(BUILD) $(CONFIG)

# Long versions of the fault tests: the flood from 200,000 source addresses, and the
# delivery faults for 60 s each at 20,000 datagrams/s.
soak: build
	cd $(BUILD) && ZEL_FLOOD_SOURCES=200000 ctest --output-on-failure -R '^SourceFlood\.'
	cd $(BUILD) && ZEL_DELIVERY_SOAK=60 ctest --output-on-failure -R DeliveryFault

# Every benchmark and one summary table of the ratios measured in this run. The bench-only
# packages (the replicator the mirror is compared with) are installed here, not for test.
bench: build
	@scripts/install-bench-deps.sh
	@bench/run-all.sh $(BUILD)

# libFuzzer needs a clang whose library offers C++23 std::expected: clang 19 here (Debian
# 12's clang 14 and 16 have not). When clang-19 is installed the fuzz targets use
# libFuzzer; otherwise they are built with g++ and the seed-replay/mutation driver.
FUZZ_COMPILERS ?= $(if $(shell command -v clang++-19),-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19)
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja $(FUZZ_COMPILERS) \
	  -DZEL_FUZZ=ON -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
