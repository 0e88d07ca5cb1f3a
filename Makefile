PYTHON    := /usr/bin/python3
BUILD_DIR ?= build
JOBS      ?= $(shell nproc)
TARGETS   ?=

.PHONY: deps configure build test demo bench clean

deps:
	@sh tools/deps.sh

$(BUILD_DIR)/build.ninja:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython3_EXECUTABLE=$(PYTHON) >/dev/null

configure:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython3_EXECUTABLE=$(PYTHON) >/dev/null

build: $(BUILD_DIR)/build.ninja
	@cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

test: deps build
	@PYTHONPATH=. $(PYTHON) -m pytest -q -n $(JOBS) -p no:cacheprovider tests

demo: deps build
	@PYTHONPATH=. $(PYTHON) examples/end_to_end.py

bench: build
	@for b in bench/[a-z]*.py; do echo "== $$b"; PYTHONPATH=. $(PYTHON) $$b || exit 1; done

clean:
	rm -rf $(BUILD_DIR)
	find ostrel_trazel tests -name '*.so' -delete
