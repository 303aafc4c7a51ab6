# The four doors: dev (editable install), test (the suite), demo (the main job), bench (benchmarks).
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.pelorin-deps
# The editable install maps each Python file and each extension module it saw when installed: a new
# or removed .py file or module (<leaf>.cpp; not its extra units <leaf>.<topic>.cpp) needs a fresh install.
FILES := $(VENV)/.pelorin-files
BUILD_DEPS := "scikit-build-core>=0.10" "pybind11>=3" ninja "cmake>=3.20"
BENCH_DEPS := schema fastjsonschema textfsm deepdiff jsondiff jsonpath-ng jmespath

.PHONY: dev test demo bench

$(STAMP): pyproject.toml
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check --upgrade pip $(BUILD_DEPS)
	@echo "Installing pelorin (editable); the build shows its progress as [done/total] lines."
	$(PY) .ci/progress $(PY) -m pip install -v --disable-pip-version-check --no-build-isolation \
		-Ceditable.rebuild=true -Ceditable.verbose=true -Cbuild-dir=build/{wheel_tag} -e ".[test]"
	touch $(STAMP)

dev:
	@mkdir -p $(VENV)
	@find src -name '*.py' -o -name '*.cpp' ! -name '*.*.cpp' | LC_ALL=C sort > $(FILES).new
	@cmp -s $(FILES).new $(FILES) || rm -f $(STAMP)
	@mv $(FILES).new $(FILES)
	@$(MAKE) --no-print-directory $(STAMP)
	@# Importing an extension module rebuilds what changed since the install, showing the build's progress.
	$(PY) -c "import pelorin.decorator"

test: dev
	SKBUILD_EDITABLE_VERBOSE=0 $(PY) -m pytest -q $(PYTEST_ARGS)

demo: dev
	SKBUILD_EDITABLE_VERBOSE=0 $(PY) examples/demo.py

bench: dev
	$(PY) -m pip install -q --disable-pip-version-check $(BENCH_DEPS)
	SKBUILD_EDITABLE_VERBOSE=0 $(PY) bench/run.py
