# The two everyday commands: `make run` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS ?= 2

# Hostile-input checks: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer with leak detection (`make asan`), and the
# libFuzzer targets of fuzz/, each run for FUZZ_SECONDS (`make fuzz`).
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# What `make test` (and so CI) runs of them: the unit tests under the
# sanitizers, then every fuzz target for this many seconds.
CI_FUZZ_SECONDS ?= 25
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all build run test bench clean asan asan-build asan-unit fuzz fuzz-build

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Compiles the bundled component library, then renders its page.
run: build
	$(BUILD)/vantle examples
	PYTHONPATH=python tools/python examples/render_page.py

# The plain suite first (its CTest summary is the one to read), then the
# sanitizer build of the unit tests and a short run of every fuzz target.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory asan-unit
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(CI_FUZZ_SECONDS)

# vantle against the I/O floor on generated corpora (medians, throughput, memory).
bench: build
	tools/python bench/run_bench.py --vantle $(BUILD)/vantle --floor $(BUILD)/bench/io_floor

# -O1 keeps the sanitized end-to-end runs quick; the stack traces stay usable.
$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DVANTLE_SANITIZE=ON

asan-build: $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test (unit and end-to-end) against the sanitized libraries and binary.
asan: asan-build
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

asan-unit: asan-build
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -R '^unit\.'

$(FUZZ_BUILD)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DVANTLE_FUZZ=ON -DBUILD_TESTING=OFF

fuzz-build: $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
