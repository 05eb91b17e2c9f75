# Two entry points (see README.md): `make run` and `make test`. Both install what is missing first.
PRESET ?= debug
TEST_PRESET ?= asan
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)

.PHONY: deps build run test test-unit test-page format check-format clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET) -DKESTRUNE_WERROR=$(WERROR)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./build/$(PRESET)/kestrune

test: deps
	cmake --preset $(TEST_PRESET) -DKESTRUNE_WERROR=$(WERROR)
	cmake --build --preset $(TEST_PRESET) -j $(JOBS)
	$(MAKE) --no-print-directory check-format
	cd frontend && npm test
	ctest --preset $(TEST_PRESET) -j $(JOBS) --timeout 600

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

check-format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
