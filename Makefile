# Two entry points: `make run` and `make test`.
JOBS ?= $(shell nproc)
GEN := -G Ninja

.PHONY: run test setup build-release build-test

run: setup build-release
	./build/release/app/orvan

# After CTest, the GoogleTest cases that skipped are named and counted; the
# exit status stays CTest's own.
test: setup build-test
	rm -rf build/test/test-reports
	cd build/test && status=0; ctest --output-on-failure -j $(JOBS) --timeout 900 || status=$$?; \
		/usr/bin/python3 ../../tests/skipped_cases.py test-reports; exit $$status

setup:
	./scripts/setup

build-release:
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DORVAN_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# Line tables only (-g1): sanitizer reports still name file and line, while the
# test programs, each linking the whole core, take half the disk they took with
# full debug information (about 16 GB for the tree with -g).
build-test:
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DORVAN_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
