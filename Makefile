# The README's commands. `make test` installs what is missing, builds, and runs every test.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The trees built here (and by CI, cold) compile each target's sources as one unit: a third less
# CPU for the components whose sources share Asio's templates. A tree configured by hand builds
# source by source, which rebuilds less after an edit.
UNITY := -DCMAKE_UNITY_BUILD=ON

.PHONY: all deps build test test-sanitize test-tsan bench demo soak package clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(UNITY) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DALERT_SANITIZE=ON -DALERT_BENCH=OFF $(UNITY) $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp print_suppressions=0" \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# ThreadSanitizer: a third tree, not in CI. g++ 12 warns about what it cannot instrument (atomic
# fences), so warnings stay warnings here. The suppressions cover Paho's own threads only.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DALERT_TSAN=ON -DALERT_BENCH=OFF -DALERT_WERROR=OFF $(UNITY) $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

bench: build
	@bash bench/run.sh $(BUILD)

demo: build
	@bash scripts/demo.sh $(BUILD)

# A long run of the whole system with broker and database restarts, checked at the end (not part
# of `make test`): SOAK_MINUTES (default 10), SOAK_RATE alerts per second (default 1),
# SOAK_OUTAGE_EVERY and SOAK_OUTAGE_SECONDS (defaults 60 and 5).
soak: build
	@python3 scripts/soak.py $(BUILD)

# The Debian package of the program, made from the build tree ($(BUILD)/alert-client_*.deb) and
# checked by lintian, pedantic tags included: any tag but the overridden ones (explained in the
# README) fails.
package: build
	rm -f $(BUILD)/alert-client_*.deb
	cmake --build $(BUILD) --target package
	lintian --info --pedantic --display-info --fail-on error,warning,info,pedantic $(BUILD)/alert-client_*.deb

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD)
