# Everything a fresh clone needs: `make demo` runs the tour, `make test` the tests.
# VENV and BUILD_DIR may be overridden to keep several builds apart.
VENV ?= .venv
BUILD_DIR ?= build/default
PY := $(VENV)/bin/python
PYTEST_ARGS ?=

.PHONY: all venv install test test-sanitize demo bench clean

all: install

$(VENV)/.ready: scripts/bootstrap scripts/requirements-dev.txt pyproject.toml
	scripts/bootstrap $(VENV)
	touch $@

venv: $(VENV)/.ready

install: venv
	$(PY) -m pip install --quiet --no-build-isolation --no-deps \
	  --config-settings=build-dir=$(BUILD_DIR) .

test: install
	$(PY) -P -m pytest $(PYTEST_ARGS)

# The whole suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a venv and build directory of its own. The
# interpreter is not instrumented, so the sanitizer runtime is preloaded; it
# does not free everything at exit, hence no leak report. An allocation
# that cannot be had fails as it does without the sanitizer (the
# interpreter then raises MemoryError) instead of ending the run.
SANITIZE_VENV ?= .venv-asan
SANITIZE_BUILD_DIR ?= build/asan
SANITIZER_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)

test-sanitize:
	CXX=$(CXX) NOLVEXA_SANITIZE=ON $(MAKE) install VENV=$(SANITIZE_VENV) BUILD_DIR=$(SANITIZE_BUILD_DIR)
	NOLVEXA_EXPECT_SANITIZERS=1 LD_PRELOAD="$(SANITIZER_RUNTIME)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(SANITIZE_VENV)/bin/python -P -m pytest $(PYTEST_ARGS)

demo: install
	$(PY) -P demo/tour.py $(DEMO_ARGS)

# Benchmarks against the plain-Python baseline, then the leak check and how
# soon Ctrl-C ends a blocked or long call; see bench/README.md.
# BENCH_ARGS=--quick for a short run.
bench: install $(VENV)/.bench-ready
	$(PY) -P bench/run.py $(BENCH_ARGS)
	$(PY) -P bench/leaks.py $(LEAKS_ARGS)
	$(PY) -P bench/interrupts.py $(INTERRUPTS_ARGS)

$(VENV)/.bench-ready: $(VENV)/.ready bench/requirements.txt
	$(PY) -m pip install --quiet -r bench/requirements.txt
	touch $@

clean:
	rm -rf build $(VENV) $(SANITIZE_VENV)
