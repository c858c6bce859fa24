# Thin wrapper over CMake so that one word does the usual thing. CMake is the real build.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# Ninja where it is installed (Debian's ninja-build): it compiles a target's sources while the
# libraries it links are still being built, where Make waits for them (in a sanitizer tree a
# minute of one idle core behind the FFT). A tree keeps the generator it was configured with.
GENERATOR = $(if $(shell command -v ninja 2>/dev/null),-G Ninja)
generator = $(if $(wildcard $(1)/CMakeCache.txt),,$(GENERATOR))
# Debian's interpreter, which has python3-selenium for the screenshots.
SYSTEM_PYTHON ?= /usr/bin/python3
# The normal build is optimised (-O2) with line tables only: full debug info makes every
# translation unit a third slower to compile, and a backtrace or a profile needs no more than
# file and line. Most test programs' own code compiles at -Og (tests/CMakeLists.txt).
# CMAKE_FLAGS, given after, can ask for anything else.
BUILD_FLAGS = -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# The sanitizer builds compile at -O1 with line tables only: instrumented code at -O2 with full
# debug info takes three times as long to compile, and a sanitizer's report needs no more than
# file and line. The host side compiles at -Og there (host/CMakeLists.txt), most test
# programs' own code at -O0 (tests/CMakeLists.txt), the FFT at -Og, or -O0 in the fuzz
# build (CMakeLists.txt).
SANITIZER_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"

.PHONY: all deps configure configure-quiet build run run-test-plugin demo test test-fast asan-build test-asan \
        tsan-build test-tsan test-fuzz fuzz-build \
        fuzz fuzz-soak bench install clean format format-check

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) $(BUILD_FLAGS) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The main job: every example plugin in one pass over the demonstration recording (about 85 s
# of real sounds from Debian packages), a short summary, an interactive report and its
# screenshot. Builds only what it runs (the host, the plugin libraries, the recording); the
# build's own lines go to $(BUILD)/run-build.log and are shown only when it fails.
RUN_DATA = $(BUILD)/run-data
run: configure-quiet
	@cmake --build $(BUILD) -j $(JOBS) --target mirl-host mirl-examples mirl-test-plugin \
	    demo-recording > $(BUILD)/run-build.log 2>&1 || { cat $(BUILD)/run-build.log; exit 1; }
	@plugins=$$(MIRL_PATH=$(BUILD)/examples $(BUILD)/host/mirl-host list | \
	    sed -n 's/^  \[[0-9]*\] \([^:]*\):.*/\1/p' | paste -sd, -); \
	rm -rf $(RUN_DATA) && mkdir -p $(RUN_DATA) && \
	MIRL_PATH=$(BUILD)/examples $(BUILD)/host/mirl-host run $$plugins \
	    $(BUILD)/examples/demo/recording.wav --report $(BUILD)/report.html \
	    -o $(RUN_DATA)/features.csv --summary 2>$(BUILD)/run-warnings.log || \
	    { cat $(BUILD)/run-warnings.log; exit 1; }
	@echo "report:   $(BUILD)/report.html (open it in a browser: zoom, point, play)"
	@echo "data:     $(RUN_DATA)/features.csv"
	@$(SYSTEM_PYTHON) scripts/report-screenshot.py $(BUILD)/report.html $(BUILD)/report.png

# The test plugin's every output on a built-in 16-second signal, as a table and a plot.
run-test-plugin: configure-quiet
	@cmake --build $(BUILD) -j $(JOBS) --target mirl-host mirl-test-plugin \
	    > $(BUILD)/run-build.log 2>&1 || { cat $(BUILD)/run-build.log; exit 1; }
	MIRL_PATH=$(BUILD)/test-plugin $(BUILD)/host/mirl-host run mirl-test-plugin \
	    --signal sine:440 --duration 16 --format table --plot $(BUILD)/mirl-test-plugin.png
	@echo "plot written to $(BUILD)/mirl-test-plugin.png"

# Configures as `configure` does, printing only when something goes wrong.
configure-quiet: deps
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD) $(call generator,$(BUILD)) $(BUILD_FLAGS) $(CMAKE_FLAGS) > $(BUILD)/run-configure.log 2>&1 || \
	    { cat $(BUILD)/run-configure.log; exit 1; }

# Every example plugin on a real recording of about 85 s (built from sounds in Debian
# packages), one plot per plugin in $(BUILD)/examples/demo/.
demo: build
	cmake --build $(BUILD) --target demo

# Everything: the suite in a normal build, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the adapter's and the test plugin's tests (the thread tests
# among them) under ThreadSanitizer, then the fuzz targets. The thread-sanitizer and fuzz trees
# are built at the lowest priority while the address-sanitizer tests run: those leave a core
# idle for much of their first minute (the Slurm test waits on its daemons) and take it back
# whenever they need it. The background build's lines are shown when it has ended. (The same
# for the address-sanitizer tree beside the normal tests gained nothing: those tests slowed by
# as much as the build advanced.)
test: format-check test-fast asan-build
	@$(call while_testing,$(TSAN_BUILD)/background-build.log,tsan-build fuzz-build,$(ASAN_RUN))
	$(TSAN_RUN)
	$(FUZZ_RUN)

# $(call while_testing,LOG,TARGETS,COMMAND): makes the targets one after the other at the
# lowest priority, their output in LOG, while COMMAND runs; fails if either failed.
while_testing = mkdir -p $(dir $(1)) && \
    { for target in $(2); do nice -n 19 $(MAKE) --no-print-directory $$target || exit 1; done \
      > $(1) 2>&1 & } && built=$$! && \
    ( $(3) ); tested=$$?; \
    wait $$built; built=$$?; \
    echo "== made at the lowest priority meanwhile: $(2)"; cat $(1); \
    [ $$tested -eq 0 ] && [ $$built -eq 0 ]

FAST_RUN = cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
test-fast: build
	$(FAST_RUN)

asan-build: deps
	cmake -S . -B $(ASAN_BUILD) $(call generator,$(ASAN_BUILD)) -DMIRL_SANITIZE=address,undefined,float-cast-overflow -DMIRL_BUILD_BENCHMARKS=OFF \
	    $(SANITIZER_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

ASAN_RUN = cd $(ASAN_BUILD) && ASAN_OPTIONS=halt_on_error=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --output-on-failure -j $(JOBS) -LE valgrind
test-asan: asan-build
	$(ASAN_RUN)

# Only what can race: the adapter, the test plugin and the FFT's tables, driven from several
# threads by the tests labelled "threads". Only the programs of the tests selected below are
# built (and the test plugin library they load); the tools and benchmarks are not configured.
TSAN_TARGETS = adapter_test adapter_threads_test adapter_alloc_test testplugin_test host_e2e \
    fft_threads_test mirl-test-plugin
tsan-build: deps
	cmake -S . -B $(TSAN_BUILD) $(call generator,$(TSAN_BUILD)) -DMIRL_SANITIZE=thread -DMIRL_BUILD_BENCHMARKS=OFF -DMIRL_BUILD_TOOLS=OFF \
	    $(SANITIZER_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)

TSAN_RUN = cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
    ctest --output-on-failure -j $(JOBS) -LE valgrind -R '^(adapter\.|TestPlugin|model\.FFTThreads)' \
    -E 'FindPackage|Layout|Header'
test-tsan: tsan-build
	$(TSAN_RUN)

# The libFuzzer targets of the flat interface, in a Clang build of their own (ASan + UBSan):
# only the targets and what they link or load (the SDK, the test plugin) are built there, and
# no other build needs Clang.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) $(call generator,$(FUZZ_BUILD)) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    -DMIRL_SANITIZE=fuzzer-no-link,address,undefined -DMIRL_BUILD_FUZZERS=ON \
	    -DMIRL_BUILD_TESTS=OFF -DMIRL_BUILD_TOOLS=OFF -DMIRL_BUILD_BENCHMARKS=OFF \
	    $(SANITIZER_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target mirl-fuzz-testplugin mirl-fuzz-adapter

# Replays the seed corpus, then runs each target for a fixed number of inputs from seed 1.
FUZZ_RUN = cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS) -L fuzz
test-fuzz: fuzz-build
	$(FUZZ_RUN)

# Fuzzes both targets until interrupted, each growing its corpus in $(FUZZ_BUILD)/corpus/ from
# the committed seeds; findings land in $(FUZZ_BUILD)/findings/. FUZZ_ARGS adds libFuzzer options
# (e.g. FUZZ_ARGS=-max_total_time=600).
FUZZ_ARGS ?=
fuzz: fuzz-build
	mkdir -p $(FUZZ_BUILD)/corpus/testplugin $(FUZZ_BUILD)/corpus/adapter $(FUZZ_BUILD)/findings
	for t in testplugin adapter; do \
	    $(FUZZ_BUILD)/tests/fuzz/mirl-fuzz-$$t -max_len=4096 -timeout=60 \
	        -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- $(FUZZ_ARGS) \
	        $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t & \
	done; wait

# A million flat calls through each target in the normal build, with the rate.
fuzz-soak: build
	$(BUILD)/tests/fuzz/mirl-fuzz-testplugin-driver --soak 1000000
	$(BUILD)/tests/fuzz/mirl-fuzz-adapter-driver --soak 1000000

bench: build
	$(BUILD)/bench/mirl-bench

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)

# Every C and C++ source tracked by git, formatted by the repository's .clang-format.
FORMAT_SOURCES = git ls-files -z '*.c' '*.cpp' '*.h'
format:
	$(FORMAT_SOURCES) | xargs -0 clang-format -i

# Fails, naming the files, when a source differs from the house format.
format-check:
	@bad=$$($(FORMAT_SOURCES) | xargs -0 -n 1 -P $(JOBS) sh -c 'clang-format --dry-run --Werror "$$0" >/dev/null 2>&1 || echo "$$0"'); \
	if [ -n "$$bad" ]; then echo "not formatted (run make format):"; echo "$$bad"; exit 1; fi
