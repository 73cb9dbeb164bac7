PYTHON ?= /usr/bin/python3
BUILD ?= build
JOBS ?= $(shell nproc)

# bash with pipefail: the build's output goes through a filter, and a failed
# compile must still fail the target.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -ec

.PHONY: setup build test run bench clean

setup:
	@bash scripts/setup.sh

# Ninja prints one line per step; of those only the compiles are kept, and
# an up-to-date build prints nothing (its "no work to do" and the check for
# new sources are dropped, so that `make run` starts with the server's
# lines). A failed step still shows in full: Ninja's FAILED line, the command
# and the compiler's or linker's messages. A build folder configured with
# another generator is configured afresh, since CMake refuses to switch
# generators in place.
build: setup
	@if [ -f $(BUILD)/CMakeCache.txt ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' $(BUILD)/CMakeCache.txt; then \
		rm -rf $(BUILD)/CMakeCache.txt $(BUILD)/CMakeFiles; fi
	@cmake -S . -B $(BUILD) -G Ninja -DPYTHON=$(PYTHON) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) | sed -u -e '/^ninja: no work to do\.$$/d' \
		-e '/^\[[0-9]*\/[0-9]*\] Re-checking globbed directories\.\.\.$$/d' \
		-e '/^\[[0-9]*\/[0-9]*\] Linking CXX /d'
	@$(PYTHON) scripts/assemble.py $(BUILD)/python

test: build
	@cd tests && PYTHON=$(PYTHON) $(PYTHON) -m pytest -q -p no:cacheprovider .

run: build
	@$(PYTHON) scripts/kernelhost.py

bench: build
	@$(PYTHON) bench/run.py

clean:
	rm -rf $(BUILD)
