# The four doors: dev (editable install), test (the suite), demo (the main job), bench (benchmarks).
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.pelorin-deps
# The editable install maps each Python file it saw: a new or removed file needs a fresh install.
FILES := $(VENV)/.pelorin-files
BUILD_DEPS := "scikit-build-core>=0.10" "pybind11>=2.12" ninja "cmake>=3.20"
BENCH_DEPS := schema fastjsonschema textfsm deepdiff jsondiff jsonpath-ng jmespath

.PHONY: dev test demo bench

$(STAMP): pyproject.toml
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check --upgrade pip $(BUILD_DEPS)
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation \
		-Ceditable.rebuild=true -Ceditable.verbose=false -Cbuild-dir=build/{wheel_tag} -e ".[test]"
	touch $(STAMP)

dev:
	@mkdir -p $(VENV)
	@find src -name '*.py' | LC_ALL=C sort > $(FILES).new
	@cmp -s $(FILES).new $(FILES) || rm -f $(STAMP)
	@mv $(FILES).new $(FILES)
	@$(MAKE) --no-print-directory $(STAMP)
	$(PY) -c "import pelorin"

test: dev
	$(PY) -m pytest -q $(PYTEST_ARGS)

demo: dev
	$(PY) examples/demo.py

bench: dev
	$(PY) -m pip install -q --disable-pip-version-check $(BENCH_DEPS)
	$(PY) bench/run.py
