# Two entry points (see README.md): `make run` and `make test`. Both install what is missing first.
# `make run` builds the app alone (no tests or benchmarks) and starts it, optimised and without developer tools;
# `make build PRESET=debug` gives the inspector.
PRESET ?= release
TEST_PRESET ?= asan
# At most 4 build and test jobs: the GUI tests each run a whole web engine.
JOBS ?= $(shell n=$$(nproc); echo $$((n < 4 ? n : 4)))
WERROR := $(if $(CI),ON,OFF)

.PHONY: deps test-deps build run test test-threads test-fuzz bench format check-format clean

deps:
	bash scripts/install-deps.sh

# The tests also start tool servers from the npm registry, which the app never needs.
test-deps:
	bash scripts/install-deps.sh --tests

build: deps
	cmake --preset $(PRESET) -DKESTRUNE_WERROR=$(WERROR)
	cmake --build --preset $(PRESET) -j $(JOBS) --target kestrune

run: build
	./build/$(PRESET)/kestrune

# Every level: the C++ build with sanitizers, the formatting, the page's tests, then CTest (unit tests, the
# real-window tests labelled "gui" and the start-up benchmark's smoke run labelled "bench"); then the tests of
# the concurrent parts under ThreadSanitizer, and a short run of every fuzz target on its seeds.
test: test-deps
	cmake --preset $(TEST_PRESET) -DKESTRUNE_WERROR=$(WERROR)
	cmake --build --preset $(TEST_PRESET) -j $(JOBS)
	$(MAKE) --no-print-directory check-format
	cd frontend && npm test
	ctest --preset $(TEST_PRESET) -j $(JOBS) --timeout 600
	$(MAKE) --no-print-directory test-threads test-fuzz

# ThreadSanitizer over the test programs of the concurrent parts (the tsan preset names them).
test-threads: test-deps
	cmake --preset tsan -DKESTRUNE_WERROR=$(WERROR)
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) --timeout 600

# Each fuzz target for KESTRUNE_FUZZ_SECONDS on its committed seeds (tests/fuzz/run.sh runs them longer).
test-fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)

# Start-up time and memory, the knowledge index, document extraction, the conversation list and a long conversation
# in the window, each against its anchor, on the release build (reported, never judged). The release build preset
# builds the app and the benchmarks, not the tests.
bench: deps
	cmake --preset release -DKESTRUNE_WERROR=$(WERROR)
	cmake --build --preset release -j $(JOBS)
	npm ci --prefix bench --no-audit --no-fund
	python3 bench/startup.py --binary build/release/kestrune --shell build/release/bench/startup_shell
	build/release/bench/knowledge_index_bench
	build/release/bench/extraction_bench
	build/release/bench/chat_history_bench
	dbus-run-session -- python3 bench/chat_list_window.py --binary build/release/kestrune
	dbus-run-session -- python3 bench/chat_list_window.py --binary build/release/kestrune --kb 200 --runs 1
	dbus-run-session -- python3 bench/long_chat_window.py --binary build/release/kestrune

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

check-format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
