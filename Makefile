PYTHON ?= /usr/bin/python3
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PYTEST_ARGS ?=

.PHONY: deps configure build test stubtest bench demo clean

deps:
	bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(PYTHON)

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps build
	$(PYTHON) -m pytest -q $(PYTEST_ARGS)

stubtest: deps build
	$(PYTHON) -m pytest -q tests/test_stubs.py

bench: deps build
	@set -e; for f in bench/bench_*.py; do echo "== $$f"; PYTHONPATH=src $(PYTHON) $$f; done

demo: deps build
	PYTHONPATH=src $(PYTHON) examples/quickstart.py

clean:
	rm -rf $(BUILD_DIR)
	find src -name '*.so' -delete
