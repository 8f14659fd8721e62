# Everything a fresh clone needs: `make demo` runs the tour, `make test` the tests.
# VENV and BUILD_DIR may be overridden to keep several builds apart.
VENV ?= .venv
BUILD_DIR ?= build/default
PY := $(VENV)/bin/python
PYTEST_ARGS ?=

.PHONY: all venv install test demo bench clean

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

demo: install
	$(PY) -P demo/tour.py $(DEMO_ARGS)

# Benchmarks against the plain-Python baseline, then the leak check; see
# bench/README.md. BENCH_ARGS=--quick for a short run.
bench: install $(VENV)/.bench-ready
	$(PY) -P bench/run.py $(BENCH_ARGS)
	$(PY) -P bench/leaks.py $(LEAKS_ARGS)

$(VENV)/.bench-ready: $(VENV)/.ready bench/requirements.txt
	$(PY) -m pip install --quiet -r bench/requirements.txt
	touch $@

clean:
	rm -rf build $(VENV)
