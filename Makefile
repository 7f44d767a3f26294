# The two commands that matter: `make run` and `make test`.
.PHONY: all build run test test-default test-asan test-tsan bench screenshot deps clean

JOBS ?= $(shell nproc)

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

run: build
	scripts/run-demo

test: deps test-default test-asan test-tsan

test-default: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	QT_QPA_PLATFORM=offscreen ctest --preset default -j $(JOBS)

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j $(JOBS)

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --preset tsan -j $(JOBS)

bench: build
	scripts/bench

screenshot: build
	scripts/screenshot

clean:
	rm -rf build
