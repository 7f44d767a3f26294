# The two commands that matter: `make run` and `make test`.
.PHONY: all build run test test-default test-asan test-tsan bench screenshot deps clean \
        deps-windows windows test-windows test-windows-engine screenshot-windows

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

# Windows, cross-built here with mingw-w64 from Debian's own sources and run under wine.
# The libraries are built once per machine into ~/.cache/quillmarten/windows.
deps-windows:
	@scripts/install-deps --windows

# build/windows/dist and its zip: updater.exe with Qt's DLLs and platform plugin, and
# updater-repo.exe. The first run builds Qt for Windows (about 65 CPU-minutes).
windows: deps-windows
	JOBS=$(JOBS) scripts/windows/build-deps
	scripts/windows/configure >/dev/null
	cmake --build build/windows -j $(JOBS) --target updater updater-repo
	scripts/windows/dist

# Engine tests whose expectations are written for POSIX systems: "/" in expected paths
# and log lines, errno's wording, symbolic links (which wine cannot make) and a name
# longer than the file system takes (which wine's file system accepts).
WINE_POSIX_ONLY = AddonRecord.BetaConfiguration:AddonRecord.LogTextShowsTheRecord:\
AddonRecord.RequiredKeysAreCheckedInOrder:AddonRecord.ThreeKeyFileGetsDefaultsByKind:\
AddonRecord.UnreadableBetaFileShowsTheReadError:Check.NameTheDiskRefusesFailsAlone:\
Paths.JoinAndParent:Persist.MissingFileIsAnError:RemoteKeyPath.MapsKeysInsideTheFolderAndIgnoresTheRest:\
Update.BlacklistRemovesOnlyWhatItMayInsideTheAddon:Update.DownloadsNeverLeaveTheAddonThroughALink:\
Undo.NeverWritesThroughALinkOutOfTheAddon

empty :=
space := $(empty) $(empty)

# The engine's tests and updater-repo.exe under wine: no Qt needed, minutes once the
# libraries are built. This is what CI runs.
test-windows-engine: deps-windows
	JOBS=$(JOBS) scripts/windows/build-deps zlib libdeflate curl isal libsodium googletest nlohmann-json cpp-httplib
	scripts/windows/configure >/dev/null
	cmake --build build/windows -j $(JOBS) --target core_tests app_tests updater-repo
	scripts/windows/wine-run build/windows/tests/core/core_tests.exe --gtest_filter=-$(subst $(space),,$(WINE_POSIX_ONLY))
	scripts/windows/wine-run build/windows/tests/app/app_tests.exe
	scripts/windows/test-tool

# All of it: the above, then the real updater.exe under wine on a demo X-Plane folder,
# which needs Qt for Windows (built once per machine, about 65 CPU-minutes).
# One after the other, also under make -j: they share build/windows.
test-windows:
	$(MAKE) test-windows-engine
	$(MAKE) windows
	$(MAKE) screenshot-windows

screenshot-windows:
	scripts/windows/test-window

clean:
	rm -rf build
