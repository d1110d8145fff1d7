# The two set-up commands of the README, `make run` and `make test`, and the longer runs:
# benchmarks, fuzzing and fault runs.
.PHONY: run test build bench fuzz faults package clean package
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

package:
	scripts/install-deps.sh test
	scripts/package.sh

clean:
	rm -rf build build-asan build-tsan build-release build-bench build-fuzz build-win32 build-win64
