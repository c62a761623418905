# The two everyday commands: `make run` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS ?= 2

.PHONY: all build run test bench clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Compiles the bundled component library, then renders its page.
run: build
	$(BUILD)/vantle examples
	PYTHONPATH=python tools/python examples/render_page.py

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# vantle against the I/O floor on generated corpora (medians, throughput, memory).
bench: build
	tools/python bench/run_bench.py --vantle $(BUILD)/vantle --floor $(BUILD)/bench/io_floor

clean:
	rm -rf $(BUILD)
