# Thin wrapper over the CMake presets.
PRESET ?= default
BUILD  := build
JOBS   ?= $(shell nproc)

.PHONY: all deps configure build test run clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

# The main job: the station link against the simulated co-processor for about
# ten seconds, every PCS asked for 120 kW / -40 kvar; the engine's frame report
# goes to build/diagnostics.log (about 10 MB a second), the station view to the
# terminal.
run: build
	$(BUILD)/bin/vexa-link --seconds 10 --summary 2 --set-point 120,-40 --diagnostics $(BUILD)/diagnostics.log config/station.xml

clean:
	rm -rf build build-debug build-asan build-tsan
