PYTHON ?= /usr/bin/python3
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PYTEST_ARGS ?=
SANITIZE_DIR ?= build-sanitize

.PHONY: deps test-deps configure build test stubtest sanitize bench demo clean

deps:
	bash scripts/install-deps.sh

test-deps:
	bash scripts/install-deps.sh --test

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(PYTHON)

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: test-deps build
	$(PYTHON) -m pytest -q $(PYTEST_ARGS)

stubtest: deps build
	$(PYTHON) -m pytest -q tests/test_stubs.py

# The suite against a copy of the modules built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: test-deps
	PYTHON=$(PYTHON) JOBS=$(JOBS) SANITIZE_DIR=$(SANITIZE_DIR) PYTEST_ARGS="$(PYTEST_ARGS)" bash scripts/sanitize.sh

bench: deps build
	@set -e; for f in bench/bench_*.py; do echo "== $$f"; PYTHONPATH=src $(PYTHON) $$f; done

demo: deps build
	PYTHONPATH=src $(PYTHON) examples/quickstart.py

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
	find src -name '*.so' -delete
