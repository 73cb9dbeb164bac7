PYTHON ?= /usr/bin/python3
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build test run bench clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DPYTHON=$(PYTHON) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@$(PYTHON) scripts/assemble.py $(BUILD)/python

test: build
	@cd tests && PYTHON=$(PYTHON) $(PYTHON) -m pytest -q -p no:cacheprovider .

run: build
	@$(PYTHON) scripts/kernelhost.py

bench: build
	@$(PYTHON) bench/run.py

clean:
	rm -rf $(BUILD)
