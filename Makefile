# The README's commands: `make demo` (the main job on real data) and `make check` (all tests);
# `make site` builds the documentation site into build/site/.
.PHONY: setup check demo bench site

setup:
	bash tools/setup.sh

# Parallel jobs of the check's builds and test runs: make check JOBS=2 (default: the cores).
JOBS ?= $(shell nproc)

check: setup
	JOBS=$(JOBS) bash tools/check.sh

demo: setup
	bash tools/demo.sh

bench: setup
	bash bench/run.sh

site: setup
	bash tools/site.sh
