# The two commands that do all set-up on a fresh Debian 12 machine (as root):
#   make test   install what is missing, build, run every test
#   make demo   build, then run the agent against the development control plane
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= 2

# Every build compiles through ccache (its cache in ~/.cache/ccache, shared by
# the clones of the machine); CCACHE= builds without it. The package is built
# without it, as Debian builds it.
CCACHE ?= -DCOMPUTE_CCACHE=ON
TSAN_BUILD ?= build-tsan
TIDY_BUILD ?= build-tidy
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
DEB_OUT ?= build-deb
FUZZERS = domain_json json_diff store_yaml state_diff config qmp_lines flags
TSAN_TARGETS = compute cpl-dev agent_test check_test compute_process_test cplclient_test reconcile_test \
  console_test console_host_test

.PHONY: all deps build test check-format unit asan tsan tidy fuzz-build fuzz fuzz-smoke bench demo deb clean

all: build

deps:
	tools/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CCACHE)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

check-format: deps
	tools/check-format.sh

# Every test: unit and host tests, then the process and end-to-end tests, then the
# unit and host tests again under ASan and UBSan, the loops and the shared
# client under TSan, and a short run of each fuzzer.
test: build check-format
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) asan
	$(MAKE) tsan
	$(MAKE) fuzz-smoke

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCOMPUTE_SANITIZE=ON $(CCACHE)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L 'unit|host'

# The two loops and what they share (the client, the logger), with the binary
# itself under TSan in the process tests.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCOMPUTE_TSAN=ON $(CCACHE)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/tools/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -L tsan

# clang-tidy over the module libraries (not the tests); slow, so not part of test.
tidy: deps
	cmake -S . -B $(TIDY_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCOMPUTE_TIDY=ON
	cmake --build $(TIDY_BUILD) -j $(JOBS) --target modules

# The libFuzzer targets, built by clang 16 with ASan and UBSan.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DCOMPUTE_FUZZ=ON $(CCACHE)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# Each fuzzer over its seeds plus a few thousand inputs of its own.
fuzz-smoke: fuzz-build
	cd $(FUZZ_BUILD) && ctest --output-on-failure -L fuzz

# Each fuzzer for FUZZ_TIME seconds, one after the other, each in one process; what
# they find stays in $(FUZZ_BUILD)/fuzz/run/NAME (failing inputs beside corpus/).
fuzz: fuzz-build
	for f in $(FUZZERS); do \
	  fuzz/run.sh long $(FUZZ_BUILD)/fuzz/fuzz_$$f fuzz $$f $(FUZZ_BUILD)/fuzz/run/$$f $(FUZZ_TIME) \
	    || exit 1; \
	done

# Speed of a steady-state pass (decode, state file reads, plan, encode) at 100
# to 10,000 VMs, its parts beside the former JSON reader and writer; then the
# whole agent against cpl-dev with nothing to do, idle and at 100 to 10,000 VMs;
# then one VM start with real QEMU under emulation, taken apart.
bench: build
	$(BUILD)/bench/pass_bench --benchmark_min_time=0.2
	tools/bench-daemon.py $(BUILD)
	$(BUILD)/bench/start_bench
	$(BUILD)/bench/console_bench
	tools/bench-burst.py $(BUILD)
	tools/bench-stops.py $(BUILD)

demo: build
	tools/demo.sh $(BUILD)

# The Debian package compute_<version>_amd64.deb in $(DEB_OUT), built by
# debhelper from a copy of the tree (only the binary is compiled, no test runs).
deb: deps
	JOBS=$(JOBS) tools/build-deb.sh . $(DEB_OUT)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(TIDY_BUILD) $(FUZZ_BUILD) $(DEB_OUT)
