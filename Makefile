# The four doors: dev (editable install), test (the suite), demo (the main job), bench (benchmarks).
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.pelorin-deps
BUILD_DEPS := "scikit-build-core>=0.10" "pybind11>=2.12" ninja "cmake>=3.20"
BENCH_DEPS := schema fastjsonschema textfsm deepdiff jsondiff jsonpath-ng jmespath

.PHONY: dev test demo bench

$(STAMP): pyproject.toml
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check --upgrade pip $(BUILD_DEPS)
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation \
		-Ceditable.rebuild=true -Ceditable.verbose=false -Cbuild-dir=build/{wheel_tag} -e ".[test]"
	touch $(STAMP)

dev: $(STAMP)
	$(PY) -c "import pelorin"

test: dev
	$(PY) -m pytest -q $(PYTEST_ARGS)

demo: dev
	$(PY) examples/demo.py

bench: dev
	$(PY) -m pip install -q --disable-pip-version-check $(BENCH_DEPS)
	$(PY) bench/run.py
