# The two commands of the README: `make demo` and `make test`.
BUILD ?= build
JOBS  ?= $(shell nproc)
# Installed below /usr, as the Debian packages are (which also puts the
# library into the multiarch directory); CMAKE_FLAGS may choose another prefix.
CMAKE_FLAGS ?=
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_FLAGS)

.PHONY: all deps build demo test test-asan test-tsan fuzz bench package check-package abi-plants docs clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# AddressSanitizer with UndefinedBehaviorSanitizer over every unit test.
test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=address -DUPDATER_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) -L "unit|e2e"

# ThreadSanitizer over the threaded parts of the library and the workflows.
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=thread -DUPDATER_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/sanitizers/tsan.supp" ctest --output-on-failure -j $(JOBS) -L "unit|e2e"

# Short bounded runs of every fuzz target (FUZZ_SECONDS each).
FUZZ_SECONDS ?= 20
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPDATER_FUZZ=ON -DUPDATER_TESTS=OFF -DUPDATER_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)
	bash tests/fuzz/run-all.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	bash tests/bench/run-all.sh $(BUILD)

# The four Debian packages, from the build above and the API reference (into
# $(BUILD)/packages).
package: build
	cmake --build $(BUILD) --target docs
	rm -f $(BUILD)/packages/*.deb
	cd $(BUILD) && cpack -G DEB

# The packages unpacked into throw-away roots and checked there (files,
# declared dependencies, the ABI, programs, the library's headers and
# examples, manual pages, completion), and the install target into a
# throw-away prefix; nothing is installed on this machine.
check-package: package
	scripts/netns-run bash tests/package/check-package.sh $(BUILD)

# The ABI check against planted breaking changes, each in a scratch copy of
# the tree (slow: four library builds).
abi-plants: deps
	bash scripts/abi-plants.sh

# The library's API reference with Doxygen (into $(BUILD)/docs/html); any
# warning about the public headers fails it.
docs: deps
	$(CONFIGURE)
	cmake --build $(BUILD) --target docs

clean:
	rm -rf build build-asan build-tsan build-fuzz
