# Everything a fresh clone needs: `make demo` runs the tour, `make test` the tests.
# VENV and BUILD_DIR may be overridden to keep several builds apart.
VENV ?= .venv
BUILD_DIR ?= build/default
PY := $(VENV)/bin/python
PYTEST_ARGS ?=

.PHONY: all venv install test demo clean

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

clean:
	rm -rf build $(VENV)
