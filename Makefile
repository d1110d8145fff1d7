# The two set-up commands of the README, `make run` and `make test`, and the longer runs:
# benchmarks, fuzzing and fault runs.
.PHONY: run test build bench fuzz faults package clean package vm-test
FUZZ_SECONDS ?= 60

run:
	scripts/install-deps.sh run
	scripts/run.sh

test:
	scripts/install-deps.sh test
	scripts/test.sh

build:
	scripts/install-deps.sh run
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build

bench:
	scripts/install-deps.sh test
	bench/run.sh

fuzz:
	scripts/install-deps.sh test
	fuzz/run.sh $(FUZZ_SECONDS)

faults:
	scripts/install-deps.sh test
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build --target usblink_fault_tests netlink_fault_tests
	ctest --test-dir build -R fault_run --output-on-failure

# The vm stage alone, on the Release build that make test makes.
vm-test:
	scripts/install-deps.sh test
	cmake -S . -B build-release -G Ninja -DKELT_WARNINGS_AS_ERRORS=ON -DKELT_WITH_BENCH=OFF \
	    -DCMAKE_BUILD_TYPE=Release -DKELT_WITH_GUI=ON
	cmake --build build-release --target kelt-cli vorn-nodesim VORNDI32
	scripts/test-vm.sh build-release

package:
	scripts/install-deps.sh test
	scripts/package.sh

clean:
	rm -rf build build-asan build-tsan build-release build-bench build-fuzz build-win32 build-win64
