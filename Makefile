# The two set-up commands of the README: `make run` and `make test`.
.PHONY: run test build clean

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

clean:
	rm -rf build build-asan build-tsan build-fuzz
