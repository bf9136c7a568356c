#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. First two sanitizer passes, each in a
# build of its own: the unit and end-to-end tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan), the concurrency tests under ThreadSanitizer
# (build-tsan). Then every test of the normal build (build), whose ctest summary ends the output.
# Exits non-zero if any pass failed.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_missing
unset LIBUSB_DEBUG

JOBS=$(nproc)
TEST_TIMEOUT=300  # seconds, for a test that sets no limit of its own
failed=0

# sanitized DIR SANITIZERS BUILD-TARGET CTEST-SELECTION...
# A report can land while a test has captured stderr, so the sanitizers write to files here,
# which are shown after the run; any report fails the pass.
sanitized() {
    local dir=$1 sanitizers=$2 target=$3
    shift 3
    local logs="$dir/sanitizer-logs"
    echo "== $sanitizers: ctest $*"
    # Called in a condition, where set -e does not hold: every step is checked.
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIOKITEXT_SANITIZE="$sanitizers" \
        >/dev/null || return 1
    cmake --build "$dir" -j"$JOBS" ${target:+--target "$target"} || return 1
    rm -rf "$logs"
    mkdir -p "$logs"
    local status=0
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$logs/asan" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan" \
        ctest --test-dir "$dir" --output-on-failure -j"$JOBS" --timeout "$TEST_TIMEOUT" "$@" ||
        status=1
    if compgen -G "$logs/*" >/dev/null; then
        echo "== $sanitizers reports:"
        cat "$logs"/*
        status=1
    fi
    return $status
}

sanitized "$ROOT/build-asan" address,undefined "" -L '^(unit|e2e)$' || failed=1
sanitized "$ROOT/build-tsan" thread concurrency_test -R '^Concurrency\.' || failed=1

echo "== all tests"
configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$ROOT/build" --output-on-failure -j"$JOBS" --timeout "$TEST_TIMEOUT" || failed=1
exit $failed
