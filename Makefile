# Front door: `make run` builds and runs the example batch, `make test` runs
# all tests (plain build and a build with bounds checks and sanitizers).
BUILD ?= build
CHECKED ?= build-checked
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Debian's Python, which sees Debian's numpy, pandas and matplotlib.
PYTHON ?= /usr/bin/python3

.PHONY: deps build run test test-plain test-checked test-python bench clean fuzz

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@PYTHON=$(PYTHON) bash examples/run-examples.sh $(BUILD)/ccnmodel

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-checked: deps
	cmake -S . -B $(CHECKED) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCCN_CHECKED=ON >/dev/null
	cmake --build $(CHECKED) -j $(JOBS)
	cd $(CHECKED) && ctest --output-on-failure -j $(JOBS)

test-python: build
	CCNMODEL_EXE=$(CURDIR)/$(BUILD)/ccnmodel PYTHONPATH=$(CURDIR)/python $(PYTHON) -m pytest python/tests -q -p no:cacheprovider

test: test-plain test-checked test-python

bench:
	@bash scripts/install-deps.sh libbenchmark-dev
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCCN_BENCH=ON -DCCN_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	build-bench/bench_flow
	build-bench/bench_growth
	bash bench/bench_batches.sh build-bench
	bash bench/bench_velocity.sh build-bench
	bash bench/compare_baseline.sh build-bench

clean:
	rm -rf $(BUILD) $(CHECKED) build-bench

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
