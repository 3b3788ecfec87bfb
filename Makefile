# Front door: `make run` builds and runs the example batch, `make test` runs
# all tests (plain build and a build with bounds checks and sanitizers).
BUILD ?= build
CHECKED ?= build-checked
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
HAVE_APT := $(shell command -v apt-get >/dev/null 2>&1 && command -v dpkg >/dev/null 2>&1 && echo yes)
# Debian's Python, which sees Debian's numpy, pandas and matplotlib; elsewhere
# the python3 on the PATH.
ifeq ($(HAVE_APT),yes)
PYTHON ?= /usr/bin/python3
else
PYTHON ?= python3
endif
export PYTHON
# Where SUNDIALS comes from: on Debian/Ubuntu the optimised build of the
# installed version's source; CCN_SUNDIALS_SOURCE=DIR the optimised build of
# that source tree; elsewhere an installed SUNDIALS (CMAKE_PREFIX_PATH or
# SUNDIALS_DIR).
CMAKE_ARGS ?=
ifneq ($(CCN_SUNDIALS_SOURCE),)
CMAKE_ARGS += -DCCN_SUNDIALS_SOURCE=$(abspath $(CCN_SUNDIALS_SOURCE))
else ifneq ($(HAVE_APT),yes)
CMAKE_ARGS += -DCCN_SYSTEM_SUNDIALS=ON
endif

.PHONY: deps build run test test-plain test-checked test-python test-install test-portable validate bench bench-year clean fuzz

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@PYTHON=$(PYTHON) bash examples/run-examples.sh $(BUILD)/ccnmodel

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-checked: deps
	cmake -S . -B $(CHECKED) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCCN_CHECKED=ON $(CMAKE_ARGS) >/dev/null
	cmake --build $(CHECKED) -j $(JOBS)
	cd $(CHECKED) && ctest --output-on-failure -j $(JOBS)

test-python: build
	@bash scripts/install-deps.sh chromium
	CCNMODEL_EXE=$(CURDIR)/$(BUILD)/ccnmodel PYTHONPATH=$(CURDIR)/python $(PYTHON) -m pytest python/tests -q -p no:cacheprovider

# The install from a fresh machine's apt state (no deb-src entries, empty
# package lists), in a private mount namespace; says it skipped where it
# cannot run (not root, no unshare).
test-install:
	bash tests/install/fresh_apt.sh

test: test-plain test-checked test-python test-install

# The validation against theory: writes docs/validation.md, fails when a
# check leaves its tolerance (the fast subset runs in make test).
validate: build
	CCNMODEL_EXE=$(CURDIR)/$(BUILD)/ccnmodel PYTHONPATH=$(CURDIR)/python $(PYTHON) -m ccnmodel.validation -o docs

# The other builds CI proves: SUNDIALS 7.1.1 built from Debian's next
# release's source (unit tests and stored answers), and Clang without threads
# (unit tests and stored answers).
test-portable: deps
	bash scripts/fetch-sundials-source.sh 7.1.1 .deps/sundials7-src
	cmake -S . -B build-sundials7 -DCMAKE_BUILD_TYPE=Release -DCCN_SUNDIALS_SOURCE=$$(ls -d $(CURDIR)/.deps/sundials7-src/sundials-*/) >/dev/null
	cmake --build build-sundials7 -j $(JOBS)
	cd build-sundials7 && ctest --output-on-failure -j $(JOBS)
	@bash scripts/install-deps.sh clang
	CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DCCN_OPENMP=OFF >/dev/null
	cmake --build build-clang -j $(JOBS)
	cd build-clang && ctest --output-on-failure -j $(JOBS)

bench:
	@bash scripts/install-deps.sh libbenchmark-dev
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCCN_BENCH=ON -DCCN_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	build-bench/bench_flow
	build-bench/bench_growth
	bash bench/bench_batches.sh build-bench
	bash bench/bench_velocity.sh build-bench
	bash bench/compare_baseline.sh build-bench
	bash bench/bench_sharing.sh build-bench/ccnmodel $$(bash bench/build_baseline.sh e94af74 build-bench)
	bash bench/bench_fastgrowth.sh build-bench e94af74
	bash bench/bench_budget.sh build-bench 432ff4e
	bash bench/bench_fastfit.sh build-bench
	$(PYTHON) bench/bench_accurate.py build-bench/ccnmodel --baseline $$(bash bench/build_baseline.sh 25fb449 build-bench)
	$(PYTHON) bench/roundtrip_random.py build-bench/ccnmodel --cost --probe --baseline $$(bash bench/build_baseline.sh db3558f build-bench)
	$(PYTHON) bench/coverage.py build-bench/ccnmodel --runs 120
	$(PYTHON) bench/bench_import.py
	$(PYTHON) bench/bench_campaign.py build-bench/ccnmodel --days 3 --grid 50 50

# A station's year: 365 daily files (11.8 GB, made once in $(TMPDIR) or /tmp)
# imported as the campaign command does, and a month through the command.
bench-year: build
	$(PYTHON) bench/bench_import.py --year
	$(PYTHON) bench/bench_campaign.py $(BUILD)/ccnmodel --days 30

clean:
	rm -rf $(BUILD) $(CHECKED) build-bench build-sundials7 build-clang

# Coverage-guided fuzzing of the text routines (clang's libFuzzer, with ASan
# and UBSan), FUZZ_SECONDS per target. Crashes are left as crash-* files in
# build-fuzz/.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps.sh clang
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCCN_FUZZ=ON -DCCN_TESTS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	cd build-fuzz && for t in runrecord freeform options format; do \
		mkdir -p corpus-$$t; \
		./fuzz_$$t -artifact_prefix=$$PWD/ -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 $$PWD/corpus-$$t \
			2>&1 | grep -E '^(stat::number_of_executed_units|INFO: Running|==.*ERROR|SUMMARY|Done)' || exit 1; \
	done
