# Thin wrapper over the CMake presets.
PRESET ?= default
BUILD  := $(if $(filter default,$(PRESET)),build,build-$(PRESET))
JOBS   ?= $(shell nproc)

# cmake --build runs make again underneath; its Entering/Leaving directory
# lines are noise to whoever reads `make test` or `make run`.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build check-deps test bench fleet run deb fresh-check fuzz clean

all: build

deps:
	@VEXA_BUILD_DIR=$(CURDIR)/$(BUILD) bash scripts/install-deps.sh

# Configure once (CMAKE_ARGS: extra -D settings for that first configure); afterwards cmake --build configures again by itself whenever
# a CMake file changed.
configure: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake --preset $(PRESET) $(CMAKE_ARGS)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# A missing program or Python module, one line naming its Debian package,
# before any test runs.
check-deps: deps
	@out=$$(bash scripts/check-deps.sh) || { echo "$$out"; exit 1; }

test: check-deps build
	ctest --preset $(PRESET) -j $(JOBS)

# The performance aims: the benchmarks run side by side with their references
# and one table of ratios (bench/run.sh; about a minute).
bench: build
	bash bench/run.sh $(BUILD)

# A fleet on this machine: FLEET_STATIONS simulated stations (default 100)
# scraped by one Prometheus and publishing Sparkplug B to one mosquitto, two
# phases of FLEET_SECONDS (default 20) with the telemetry of each half on and
# off, then FLEET_FULL_STATIONS (default 10) of config/full-station.xml with
# theirs on; the figures go to the terminal (bench/fleet.py, docs/fleet.md). Not
# part of `make test` or `make bench`. bench/prom_bench.py: one scrape of the
# example and the full station, the cycle p99 with telemetry on against off.
FLEET_STATIONS ?= 100
FLEET_SECONDS ?= 20
FLEET_FULL_STATIONS ?= 10
fleet: build
	bash scripts/install-npm-deps.sh $(BUILD)
	python3 bench/fleet.py $(BUILD)/bin/vexa-link config/station.xml $(FLEET_STATIONS) $(FLEET_SECONDS) \
	  config/full-station.xml $(FLEET_FULL_STATIONS)
	python3 bench/prom_bench.py $(BUILD)/bin/vexa-link config
	SPARKPLUG_NODE=$(BUILD)/bin/sparkplug_node NODE_PATH=$(BUILD)/npm/sparkplug/node_modules \
	  node bench/fleet_reconnect.js $(FLEET_STATIONS) 10

# The main job: the station link against the simulated co-processor for about
# ten seconds, every PCS asked for 120 kW / -40 kvar; the engine's frame report
# goes to build/diagnostics.log (about 12.5 MB a second), the station view to the
# terminal.
run: build
	$(BUILD)/bin/vexa-link --simulate --seconds 10 --summary 2 --set-point 120,-40 --diagnostics $(BUILD)/diagnostics.log config/station.xml

# The Debian package, from the install rules, into $(BUILD)/package/.
deb: build
	cd $(BUILD) && cpack -G DEB -B package

# As root: `make test` and `make run` on a new minimal Debian 12 root that has
# nothing but make (scripts/fresh-check.sh).
fresh-check:
	@bash scripts/fresh-check.sh

# The libFuzzer harnesses (fuzz/, clang, ASan + UBSan) into build-fuzz/, each
# run for FUZZ_SECONDS (default 60) from its seed corpus in fuzz/corpus/; one
# line per target with its executions, status 1 on any finding.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

clean:
	rm -rf build build-debug build-asan build-tsan build-fuzz

# Cross builds with Debian's cross compilers, every test program run under
# qemu-user (docs/cross.md); scripts/install-cross-deps.sh brings what they
# need. test-aarch64: the unit, engine and end-to-end suites for 64-bit Arm;
# test-bigendian: the same on s390x, whose byte order is the link's.
.PHONY: test-aarch64 test-bigendian clean-cross

test-aarch64:
	@bash scripts/install-cross-deps.sh aarch64
	@test -f build-aarch64/CMakeCache.txt || cmake --preset aarch64
	cmake --build --preset aarch64 -j $(JOBS)
	ctest --preset aarch64 -j $(JOBS)

test-bigendian:
	@bash scripts/install-cross-deps.sh s390x
	@test -f build-s390x/CMakeCache.txt || cmake --preset s390x
	cmake --build --preset s390x -j $(JOBS)
	ctest --preset s390x -j $(JOBS)

clean: clean-cross
clean-cross:
	rm -rf build-aarch64 build-s390x
