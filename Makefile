# Everything a fresh clone needs: `make demo` runs the tour, `make test` the tests,
# `make dist` the distributions users install.
# VENV and BUILD_DIR may be overridden to keep several builds apart.
VENV ?= .venv
BUILD_DIR ?= build/default
PY := $(VENV)/bin/python
PYTEST_ARGS ?=
WHEELS = $(BUILD_DIR)/wheels
PIP_WHEEL = $(PY) -m pip wheel --quiet --no-deps --no-build-isolation
# Compiler warnings stop CI's builds (each build reads it: scikit-build-core
# through pyproject.toml, the cross builds as a CMake definition); a user's
# build with another compiler is not stopped by a new warning.
NOLVEXA_WERROR ?= $(if $(filter true 1,$(CI)),ON,OFF)
export NOLVEXA_WERROR
# The tests that depend on neither the interpreter nor the build (the real
# browsers of tests/browser, the tests marked `once`) run in `make test`
# only; every other run of the suite leaves them out.
ONCE_ELSEWHERE = --ignore=tests/browser -m 'not once'

.PHONY: all venv install test test-sanitize test-interpreters test-fallback demo bench bench-quick dist dist-build \
	dist-macos check-reproducible clean build-windows windows-wheel install-windows test-windows demo-windows sid-root \
	trixie-arm64-root sid-arm64-root bench-newest bench-request test-arm64

all: install

$(VENV)/.ready: scripts/bootstrap scripts/requirements-dev.txt scripts/requirements-test.txt examples/requirements.txt \
	pyproject.toml
	scripts/bootstrap $(VENV)
	touch $@

venv: $(VENV)/.ready

# Installed as users install it: the stand-in host package `core` first, as
# the host application would be, then the modules' wheel into it, and the
# stub-only distribution for type checkers. Each is built as a wheel file;
# the tests find the modules' wheel through the installed distribution.
# Whatever an earlier install left is removed first, so the result is that
# of a fresh environment.
install: venv
	rm -rf $(WHEELS)
	$(PIP_WHEEL) -w $(WHEELS)/host ./host
	$(PIP_WHEEL) -w $(WHEELS)/stubs ./stubs
	$(PIP_WHEEL) -w $(WHEELS)/core --config-settings=build-dir=$(BUILD_DIR) .
	$(PY) -m pip uninstall --quiet --quiet --yes nolvexa-core nolvexa-core-stubs nolvexa-core-host
	$(PY) -m pip install --quiet --no-deps $(WHEELS)/host/*.whl
	$(PY) -m pip install --quiet --no-deps $(WHEELS)/core/*.whl $(WHEELS)/stubs/*.whl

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
	  $(SANITIZE_VENV)/bin/python -P -m pytest $(ONCE_ELSEWHERE) $(PYTEST_ARGS)

# The same suite on the other interpreters the modules support: Debian
# unstable's newest CPython 3.13, 3.14 and 3.15, from a Debian root that
# scripts/debian-root makes under ROOTS (about a minute, once), each with a
# venv and build directory of its own. The tests that depend on neither the
# interpreter nor the build run once, in `make test`.
# Outside the clone: the sdist's walk of the project would read a whole
# Debian root, and one root serves every clone on the machine.
ROOTS ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/nolvexa-roots
SID_ROOT = $(ROOTS)/sid-amd64
SID_PACKAGES = g++ make cmake git python3.13 python3.13-venv python3.13-dev python3.14 python3.14-venv \
	python3.14-dev python3.15 python3.15-venv python3.15-dev strace
SID_INTERPRETERS ?= 3.13 3.14 3.15
SID_PYTEST_ARGS ?= $(ONCE_ELSEWHERE)

sid-root:
	scripts/debian-root make $(SID_ROOT) sid amd64 $(SID_PACKAGES)

# The arm64 interpreters, run under qemu-user: Debian 13's CPython 3.13
# (`make test-arm64` runs the tests with it; its gcc builds the system-call
# recorder) and Debian unstable's 3.14 and 3.15, whose headers the arm64
# wheels are built against and which smoke-test them.
TRIXIE_ARM64 = $(ROOTS)/trixie-arm64
SID_ARM64 = $(ROOTS)/sid-arm64

trixie-arm64-root:
	scripts/debian-root make $(TRIXIE_ARM64) trixie arm64 g++ python3.13 python3.13-venv python3.13-dev

sid-arm64-root:
	scripts/debian-root make $(SID_ARM64) sid arm64 python3.14 python3.14-venv python3.14-dev \
	  python3.15 python3.15-venv python3.15-dev

test-interpreters: sid-root
	set -e; for v in $(SID_INTERPRETERS); do \
	  echo "== CPython $$v (Debian unstable)"; \
	  scripts/debian-root run $(SID_ROOT) $(MAKE) --no-print-directory test PYTHON=python$$v \
	    VENV=build/sid/$$v/venv BUILD_DIR=build/sid/$$v/build PYTEST_ARGS="$(SID_PYTEST_ARGS) $(PYTEST_ARGS)"; \
	done

# The whole suite against the build without the Linux-only system calls
# (getdents64, openat2, O_PATH, O_TMPFILE, /proc): the POSIX paths that
# macOS takes, run here, in a venv and build directory of its own. The
# tests that check a mechanism of one kind of build follow the installed
# one; NOLVEXA_EXPECT_SYSTEM_CALLS makes sure it is this build.
FALLBACK_VENV ?= .venv-fallback
FALLBACK_BUILD_DIR ?= build/fallback

test-fallback:
	NOLVEXA_POSIX_FALLBACK=ON $(MAKE) install VENV=$(FALLBACK_VENV) BUILD_DIR=$(FALLBACK_BUILD_DIR)
	NOLVEXA_EXPECT_SYSTEM_CALLS=portable $(FALLBACK_VENV)/bin/python -P -m pytest $(ONCE_ELSEWHERE) $(PYTEST_ARGS)

demo: install
	$(PY) -P demo/tour.py $(DEMO_ARGS)

# Benchmarks against the plain-Python baseline, then the leak check and how
# soon Ctrl-C ends a blocked or long call; see bench/README.md. `make
# bench-quick` is the short run.
bench: install $(VENV)/.bench-ready
	$(PY) -P bench/run.py $(BENCH_ARGS)
	$(PY) -P bench/sessions.py $(filter --quick,$(BENCH_ARGS))
	$(PY) -P bench/cookies.py $(filter --quick,$(BENCH_ARGS))
	$(PY) -P bench/archive.py $(BENCH_ARGS)
	$(PY) -P bench/leaks.py $(LEAKS_ARGS)
	$(PY) -P bench/interrupts.py $(INTERRUPTS_ARGS)
	$(PY) -P bench/upkeep.py $(UPKEEP_ARGS)
	$(MAKE) --no-print-directory bench-newest BENCH_ARGS="$(BENCH_ARGS)"

# The per-request rows on the newest supported interpreter as well, in the
# Debian root of `make test-interpreters`; results in bench/out/<version>/.
# The import row compares with the landed build, which was made for 3.13
# only, so it reads n/a there.
NEWEST ?= 3.15
bench-newest: sid-root
	scripts/debian-root run $(SID_ROOT) $(MAKE) --no-print-directory bench-request PYTHON=python$(NEWEST) \
	  VENV=build/sid/$(NEWEST)/venv BUILD_DIR=build/sid/$(NEWEST)/build BENCH_ARGS="$(BENCH_ARGS)"

bench-request: install
	scripts/bench-tools
	$(PY) -P bench/run.py --only request --out bench/out/$$($(PY) -c 'import sys; print("%d.%d" % sys.version_info[:2])') $(BENCH_ARGS)

bench-quick:
	$(MAKE) bench BENCH_ARGS=--quick LEAKS_ARGS="--calls 2000"

$(VENV)/.bench-ready: $(VENV)/.ready bench/requirements.txt scripts/bench-tools
	scripts/bench-tools
	$(PY) -m pip install --quiet -r bench/requirements.txt
	touch $@

# The distributions, in dist/: the modules' wheels for old-glibc Linux
# (manylinux_<GLIBC_TARGET>, built by zig against that glibc's symbol
# versions; auditwheel must find each consistent with its tag) for every
# supported interpreter on x86_64 and aarch64, the sdist, the stand-in host
# and the stubs. The checks then: the cp313 x86_64 wheel installed into a
# fresh venv beside the stand-in host and run by the whole test suite, the
# sdist (built from source by pip) by a smoke test, and every other Linux
# wheel by the smoke test, run by its own interpreter in a Debian root (the
# arm64 ones under qemu-user; the cp313 x86_64 one also by Debian's 3.13).
# A Windows or macOS wheel that its own target left in dist/ is kept.
#
# Every wheel and the sdist are reproducible: `make check-reproducible`
# builds them twice, the second time in a clone at another path, and
# compares the files.
GLIBC_TARGET ?= 2.17
export GLIBC_TARGET
DIST_BUILD ?= build/dist
DIST_OUT ?= dist
# The commit's time, for every time stamp the distributions carry.
DIST_EPOCH := $(shell git log -1 --format=%ct 2>/dev/null)
LINUX_WHEEL = $(PY) scripts/linux-wheel.py
CORE_WHEEL = dist/nolvexa_core-*-$(1)-$(1)-manylinux*_$(2).whl
PURE_WHEELS = dist/nolvexa_core_host-*-none-any.whl dist/nolvexa_core_stubs-*-none-any.whl

# The distributions alone, without the checks, into DIST_OUT: the Linux
# and macOS wheels, the sdist, the stand-in host and the stubs.
dist-build: venv $(VENV)/.dist-ready $(VENV)/.macos-ready sid-root trixie-arm64-root sid-arm64-root
	rm -rf $(DIST_BUILD) $(DIST_OUT)/*.tar.gz $(DIST_OUT)/*linux*.whl $(DIST_OUT)/*-macosx_*.whl \
	  $(DIST_OUT)/*-none-any.whl
	SOURCE_DATE_EPOCH=$(DIST_EPOCH) $(PIP_WHEEL) -w $(DIST_OUT) ./host ./stubs
	SOURCE_DATE_EPOCH=$(DIST_EPOCH) $(LINUX_WHEEL) x86_64 3.13 - $(DIST_BUILD)/x86_64-3.13 $(DIST_OUT)
	SOURCE_DATE_EPOCH=$(DIST_EPOCH) $(LINUX_WHEEL) x86_64 3.14 $(SID_ROOT) $(DIST_BUILD)/x86_64-3.14 $(DIST_OUT)
	SOURCE_DATE_EPOCH=$(DIST_EPOCH) $(LINUX_WHEEL) x86_64 3.15 $(SID_ROOT) $(DIST_BUILD)/x86_64-3.15 $(DIST_OUT)
	SOURCE_DATE_EPOCH=$(DIST_EPOCH) $(LINUX_WHEEL) aarch64 3.13 $(TRIXIE_ARM64) $(DIST_BUILD)/aarch64-3.13 $(DIST_OUT)
	SOURCE_DATE_EPOCH=$(DIST_EPOCH) $(LINUX_WHEEL) aarch64 3.14 $(SID_ARM64) $(DIST_BUILD)/aarch64-3.14 $(DIST_OUT)
	SOURCE_DATE_EPOCH=$(DIST_EPOCH) $(LINUX_WHEEL) aarch64 3.15 $(SID_ARM64) $(DIST_BUILD)/aarch64-3.15 $(DIST_OUT)
	SOURCE_DATE_EPOCH=$(DIST_EPOCH) $(PY) scripts/macos/build.py $(DIST_BUILD)/macos $(DIST_OUT) $(SID_ROOT)
	SOURCE_DATE_EPOCH=$(DIST_EPOCH) $(PY) -m build --sdist --no-isolation --outdir $(DIST_OUT) .

ROOT_CHECK = PIP_PYTHON=$(abspath $(PY)) scripts/check-in-root

dist: dist-build
	$(PY) scripts/macos/check.py dist/*-macosx_*.whl
	scripts/check-dist wheel $(DIST_BUILD)/venv-wheel
	scripts/check-dist sdist $(DIST_BUILD)/venv-sdist
	$(ROOT_CHECK) $(SID_ROOT) python3.13 $(DIST_BUILD)/check-x86_64-3.13 $(PURE_WHEELS) $(call CORE_WHEEL,cp313,x86_64)
	$(ROOT_CHECK) $(SID_ROOT) python3.14 $(DIST_BUILD)/check-x86_64-3.14 $(PURE_WHEELS) $(call CORE_WHEEL,cp314,x86_64)
	$(ROOT_CHECK) $(SID_ROOT) python3.15 $(DIST_BUILD)/check-x86_64-3.15 $(PURE_WHEELS) $(call CORE_WHEEL,cp315,x86_64)
	$(ROOT_CHECK) $(TRIXIE_ARM64) python3.13 $(DIST_BUILD)/check-aarch64-3.13 $(PURE_WHEELS) $(call CORE_WHEEL,cp313,aarch64)
	$(ROOT_CHECK) $(SID_ARM64) python3.14 $(DIST_BUILD)/check-aarch64-3.14 $(PURE_WHEELS) $(call CORE_WHEEL,cp314,aarch64)
	$(ROOT_CHECK) $(SID_ARM64) python3.15 $(DIST_BUILD)/check-aarch64-3.15 $(PURE_WHEELS) $(call CORE_WHEEL,cp315,aarch64)
	@echo "dist/:" && ls -l dist

# Two builds of the distributions from this commit, the second in a fresh
# clone at another path (same venv and roots), must give identical files.
# REPRO_FIRST names a directory that holds this commit's build already
# (`make dist`'s dist/, as CI runs it), which then stands for the first
# build. The working tree must match the commit, or the first build would
# not be the commit's.
REPRO = build/reproducible
REPRO_FIRST ?=
# The Windows wheel is built too where the Windows toolchain has been
# prepared (`make build-windows` or `make test-windows` ran).
WIN_READY = $(wildcard $(WIN_DIR)/.ready)
FIRST = $(or $(REPRO_FIRST),$(REPRO)/first)
# The Windows wheel of the first build, when this target builds that one.
WIN_FIRST = $(if $(REPRO_FIRST),,$(WIN_READY))

check-reproducible: venv $(VENV)/.dist-ready
	@if [ -n "$$(git status --porcelain --untracked-files=normal)" ]; then \
	  echo "error: the working tree differs from the commit; commit or stash first" >&2; exit 1; fi
	rm -rf $(REPRO)
	$(if $(REPRO_FIRST),,$(MAKE) dist-build DIST_OUT=$(REPRO)/first DIST_BUILD=$(REPRO)/first-build)
	$(if $(WIN_FIRST),$(MAKE) windows-wheel DIST_OUT=$(REPRO)/first WIN_DIR=$(REPRO)/first-windows \
	  WIN_PYTHON_DLL=$(WIN_PYTHON_DLL))
	git clone --quiet --no-hardlinks . $(REPRO)/clone
	$(MAKE) -C $(REPRO)/clone dist-build DIST_OUT=$(abspath $(REPRO))/second \
	  VENV=$(abspath $(VENV)) ROOTS=$(abspath $(ROOTS))
	$(if $(WIN_READY),$(MAKE) -C $(REPRO)/clone windows-wheel DIST_OUT=$(abspath $(REPRO))/second \
	  VENV=$(abspath $(VENV)) WIN_PYTHON_DLL=$(WIN_PYTHON_DLL))
	cd $(REPRO)/second && sha256sum * > ../second.sha256
	cd $(FIRST) && sha256sum $$(cd $(abspath $(REPRO))/second && ls) > $(abspath $(REPRO))/first.sha256
	@cat $(REPRO)/first.sha256
	@if diff $(REPRO)/first.sha256 $(REPRO)/second.sha256; then \
	  echo "reproducible: both builds gave these $$(wc -l < $(REPRO)/first.sha256) files"; \
	else echo "error: the two builds differ (above)" >&2; exit 1; fi

$(VENV)/.dist-ready: $(VENV)/.ready scripts/requirements-dist.txt
	$(PY) -m pip install --quiet -r scripts/requirements-dist.txt
	touch $@

# Linux arm64 for real: the aarch64 cp313 wheel, built as `make dist`
# builds it, installed into a venv of Debian 13's arm64 CPython 3.13 (in the
# root TRIXIE_ARM64, run under qemu-user) beside the stand-in host and the
# stubs, and the tests of the platform layer, the file layer, the JSON
# writer, the function type, the catalogue and the vault run there by that
# interpreter, in two groups side by side (docs/platforms.md, "Linux arm64",
# says which tests are left out and why). The root's gcc builds the
# system-call recorder.
ARM64_BUILD = build/arm64
ARM64_GROUPS = \
	"tests/test_interrupts.py tests/test_files.py tests/test_resolve.py tests/reliability/test_two_writers.py \
	 tests/test_data_root.py tests/test_vault_safety.py tests/test_windows_rules.py \
	 tests/reliability/test_spare_descriptors.py tests/test_catalog_editing.py tests/test_catalog_module.py \
	 tests/test_catalog_queries.py tests/test_catalog_summary.py tests/test_catalog_tables.py \
	 tests/test_vault_manager.py tests/test_vault_module.py tests/test_vault_presets.py tests/test_vault_profile.py \
	 tests/test_system_tour.py tests/test_system_end_to_end.py tests/test_system_isolation.py \
	 --deselect=tests/test_resolve.py::test_a_root_deeper_than_any_path_gives_what_pathlib_gives" \
	"tests/test_json_writer.py tests/test_module_json.py tests/test_vault_cookies.py \
	 tests/test_introspection.py tests/test_function_record.py tests/test_declaration_checks.py \
	 tests/test_recursion.py tests/test_interpreter_lifetimes.py tests/test_durability.py \
	 tests/reliability/test_file_modes.py tests/reliability/test_write_errors.py tests/test_vault_lock.py \
	 tests/test_profile_check.py tests/test_vault_sessions.py"

# ARM64_FROM names a folder holding this commit's aarch64 cp313 wheel and
# pure wheels already (CI: dist/, which `make dist` has just built), which
# are then tested instead of being built a second time.
ARM64_FROM ?=

test-arm64: venv $(VENV)/.dist-ready trixie-arm64-root
	rm -rf $(ARM64_BUILD)/wheels
	$(if $(ARM64_FROM),mkdir -p $(ARM64_BUILD)/wheels && cp $(subst dist/,$(ARM64_FROM)/,$(PURE_WHEELS) \
	  $(call CORE_WHEEL,cp313,aarch64)) $(ARM64_BUILD)/wheels/,$(PIP_WHEEL) -w $(ARM64_BUILD)/wheels ./host ./stubs)
	$(if $(ARM64_FROM),,$(LINUX_WHEEL) aarch64 3.13 $(TRIXIE_ARM64) $(ARM64_BUILD)/build $(ARM64_BUILD)/wheels)
	PIP_PYTHON=$(abspath $(PY)) scripts/root-venv $(TRIXIE_ARM64) python3.13 $(ARM64_BUILD)/venv \
	  -r scripts/requirements-test.txt $(ARM64_BUILD)/wheels/*.whl
	scripts/test-in-root $(TRIXIE_ARM64) $(ARM64_BUILD)/venv $(ARM64_GROUPS)

# macOS 11 or newer on x86_64 and arm64: the modules cross-built by zig for
# CPython 3.13, 3.14 and 3.15 into macosx_11_0 wheels in dist/, each checked
# by scripts/macos/check.py (the load commands name only libSystem, every
# undefined symbol is libSystem's or the C API's, the arm64 file's ad-hoc
# signature matches it). 3.13's headers are the venv interpreter's, 3.14's
# and 3.15's Debian unstable's, in the root scripts/debian-root makes (as
# root; it does nothing once the root holds the packages). Nothing here runs
# a macOS binary: docs/platforms.md says what is left to a Mac.
MACOS_DIR = build/macos

dist-macos: venv $(VENV)/.macos-ready sid-root
	rm -f dist/*-macosx_*.whl
	$(PY) scripts/macos/build.py $(MACOS_DIR) dist $(SID_ROOT)
	$(PY) scripts/macos/check.py dist/*-macosx_*.whl

$(VENV)/.macos-ready: $(VENV)/.ready scripts/macos/requirements.txt
	$(PY) -m pip install --quiet -r scripts/macos/requirements.txt
	touch $@

# Windows x64: the modules cross-built with mingw-w64 into a win_amd64 wheel
# in dist/, then the tests and the tour run by the official embeddable
# CPython 3.13 for Windows under Wine (README, Platforms). WIN_DIR holds the
# interpreter, Wine's prefix and the build; scripts/windows/prepare.py
# installs the Debian packages and the downloads it needs.
WIN_DIR ?= build/windows
WIN_SITE = $(WIN_DIR)/python/Lib/site-packages
WIN_RUN = scripts/windows/run $(WIN_DIR)
WIN_PIP_TARGET = --platform win_amd64 --python-version 3.13 --implementation cp --only-binary=:all:

$(WIN_DIR)/.ready: $(VENV)/.ready scripts/windows/prepare.py scripts/windows/requirements.txt scripts/windows/sitecustomize.py
	$(PY) scripts/windows/prepare.py $(WIN_DIR)
	touch $@

build-windows: $(WIN_DIR)/.ready windows-wheel

# The wheel alone, into DIST_OUT, linked against WIN_PYTHON_DLL (the
# reproducibility check's second build names the first one's).
WIN_PYTHON_DLL ?= $(abspath $(WIN_DIR))/python/python313.dll

windows-wheel: venv
	$(VENV)/bin/cmake -S . -B $(WIN_DIR)/cmake -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DNOLVEXA_PYTHON_INCLUDE="$$($(PY) -c 'import sysconfig; print(sysconfig.get_path("include"))')" \
	  -DNOLVEXA_PYTHON_DLL=$(WIN_PYTHON_DLL) -DNOLVEXA_WERROR=$(NOLVEXA_WERROR) >/dev/null
	$(VENV)/bin/cmake --build $(WIN_DIR)/cmake
	$(VENV)/bin/cmake --install $(WIN_DIR)/cmake --prefix $(WIN_DIR)/stage >/dev/null
	SOURCE_DATE_EPOCH=$(DIST_EPOCH) $(PY) scripts/wheel.py $(WIN_DIR)/stage $(DIST_OUT) cp313-cp313-win_amd64 \
	  > $(WIN_DIR)/wheel
	@cat $(WIN_DIR)/wheel

# The wheel is installed into the interpreter's site-packages as pip would
# install it on Windows, beside the stand-in host (as a host application
# would hold it) and the stub-only distribution. One pip call installs both: with --target, each call
# replaces the whole package directory that an earlier call made.
install-windows: build-windows
	rm -rf $(WIN_DIR)/pure $(WIN_SITE)/core $(WIN_SITE)/core-stubs $(WIN_SITE)/nolvexa_core*.dist-info
	$(PIP_WHEEL) -w $(WIN_DIR)/pure ./host ./stubs
	$(PY) -m pip install --quiet --disable-pip-version-check --no-deps --upgrade \
	  --target $(WIN_SITE) $(WIN_PIP_TARGET) $(WIN_DIR)/pure/*.whl "$$(cat $(WIN_DIR)/wheel)"

test-windows: install-windows
	$(WIN_RUN) -P -m pytest $(ONCE_ELSEWHERE) $(PYTEST_ARGS)

demo-windows: install-windows
	$(WIN_RUN) -P demo/tour.py $(DEMO_ARGS)

clean:
	rm -rf build $(VENV) $(SANITIZE_VENV) $(FALLBACK_VENV)
