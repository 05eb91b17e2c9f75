# Two entry points (see README.md): `make run` and `make test`. Both install what is missing first.
# `make run` starts an optimised build without developer tools; `make build PRESET=debug` gives the inspector.
PRESET ?= release
TEST_PRESET ?= asan
# At most 4 build and test jobs: the GUI tests each run a whole web engine.
JOBS ?= $(shell n=$$(nproc); echo $$((n < 4 ? n : 4)))
WERROR := $(if $(CI),ON,OFF)

.PHONY: deps build run test bench format check-format clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET) -DKESTRUNE_WERROR=$(WERROR)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./build/$(PRESET)/kestrune

# Every level: the C++ build with sanitizers, the formatting, the page's tests, then CTest (unit tests, the
# real-window tests labelled "gui" and the start-up benchmark's smoke run labelled "bench").
test: deps
	cmake --preset $(TEST_PRESET) -DKESTRUNE_WERROR=$(WERROR)
	cmake --build --preset $(TEST_PRESET) -j $(JOBS)
	$(MAKE) --no-print-directory check-format
	cd frontend && npm test
	ctest --preset $(TEST_PRESET) -j $(JOBS) --timeout 600

# Start-up time and memory of the release build (reported, never judged).
bench: deps
	cmake --preset release -DKESTRUNE_WERROR=$(WERROR)
	cmake --build --preset release -j $(JOBS)
	python3 bench/startup.py --binary build/release/kestrune
	build/release/bench/knowledge_index_bench

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

check-format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
