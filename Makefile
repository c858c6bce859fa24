# Thin wrapper over CMake so that one word does the usual thing. CMake is the real build.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run demo test test-fast test-asan test-tsan bench install clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The main job: the reference host runs the test plugin on a built-in 16-second signal, prints
# every output's features and writes a plot.
run: build
	MIRL_PATH=$(BUILD)/test-plugin $(BUILD)/host/mirl-host run mirl-test-plugin \
	    --signal sine:440 --duration 16 --format table --plot $(BUILD)/mirl-test-plugin.png
	@echo "plot written to $(BUILD)/mirl-test-plugin.png"

# Every example plugin on a real recording of about 85 s (built from sounds in Debian
# packages), one plot per plugin in $(BUILD)/examples/demo/.
demo: build
	cmake --build $(BUILD) --target demo

# Everything: the suite in a normal build, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the adapter's and the test plugin's tests (the thread tests
# among them) under ThreadSanitizer.
test: test-fast test-asan test-tsan

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DMIRL_SANITIZE=address,undefined,float-cast-overflow -DMIRL_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=halt_on_error=1 \
	    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    ctest --output-on-failure -j $(JOBS) -LE valgrind

# Only what can race: the adapter and the test plugin, driven from several threads by the
# tests labelled "threads". The tools and benchmarks are not built here.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DMIRL_SANITIZE=thread -DMIRL_BUILD_BENCHMARKS=OFF -DMIRL_BUILD_TOOLS=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
	    ctest --output-on-failure -j $(JOBS) -LE valgrind -R '^(adapter\.|TestPlugin)' \
	    -E 'FindPackage|Layout|Header'

bench: build
	$(BUILD)/bench/mirl-bench

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
