# The four doors: dev (editable install), test (the suite), demo (the main job), bench (benchmarks).
#
# test, demo and bench install pelorin as users get it (an ordinary, non-editable install of the
# package into .venv: importing it runs no build tool). dev installs it editable for developers:
# importing a module then rebuilds the C++ that changed. Both build in the kept tree build/<wheel tag>
# (with ccache when it is on PATH), so switching between them recompiles nothing.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.pelorin-deps
# What is installed: "editable" and the files the editable install mapped, or "wheel". The editable
# install maps each Python file and each extension module it saw when installed: a new or removed .py
# file or module (<leaf>.cpp; not its extra units <leaf>.<topic>.cpp) needs a fresh install.
FILES := $(VENV)/.pelorin-files
BUILD_DEPS := "scikit-build-core>=0.10" "pybind11>=3" ninja "cmake>=3.20"
BENCH_DEPS := schema fastjsonschema textfsm deepdiff jsondiff jsonpath-ng jmespath
# ccache keys on paths below this checkout as relative ones: another clone of the same sources reuses
# what this one compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
PIP_INSTALL := $(PY) .ci/progress $(PY) -m pip install -v --disable-pip-version-check --no-build-isolation \
	-Cbuild-dir=build/{wheel_tag}

# The ordinary install, as `pip install .` gives it; pip reinstalls the package, the build tree keeps
# what is unchanged. Messages go to the standard error stream.
define install
	@$(MAKE) --no-print-directory -s $(STAMP)
	@echo "Installing pelorin (build tree build/); the build shows its progress as [done/total] lines." >&2
	@rm -f $(FILES)
	@$(PIP_INSTALL) ".[test]" >&2
	@echo wheel > $(FILES)
endef

.PHONY: dev test demo bench

# The virtual environment with the build tools.
$(STAMP): pyproject.toml
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check --upgrade pip $(BUILD_DEPS)
	rm -f $(FILES)
	touch $(STAMP)

dev:
	@mkdir -p $(VENV)
	@{ echo editable; find src -name '*.py' -o -name '*.cpp' ! -name '*.*.cpp' | LC_ALL=C sort; } > $(FILES).new
	@$(MAKE) --no-print-directory -s $(STAMP)
	@if ! cmp -s $(FILES).new $(FILES); then \
		echo "Installing pelorin (editable); the build shows its progress as [done/total] lines." >&2; \
		$(PIP_INSTALL) -Ceditable.rebuild=true -Ceditable.verbose=false -e ".[test]" >&2 || exit 1; \
	fi
	@mv $(FILES).new $(FILES)
	@# Importing an extension module rebuilds what changed since the install, showing the build's progress.
	@SKBUILD_EDITABLE_VERBOSE=1 $(PY) -c "import pelorin.decorator" >&2

test:
	$(install)
	$(PY) -m pytest -q $(PYTEST_ARGS)

demo:
	$(install)
	$(PY) examples/demo.py

bench:
	$(install)
	$(PY) -m pip install -q --disable-pip-version-check $(BENCH_DEPS)
	$(PY) bench/run.py
