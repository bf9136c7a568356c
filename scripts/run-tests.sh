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
TEST_TIMEOUT=300 # seconds, for a test that sets no limit of its own
failed=0

# sanitized_build DIR SANITIZERS [TARGET]
# Called in a condition, where set -e does not hold: every step is checked.
sanitized_build() {
    cmake -S "$ROOT" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIOKITEXT_SANITIZE="$2" \
        >/dev/null || return 1
    cmake --build "$1" -j"$JOBS" ${3:+--target "$3"}
}

# sanitized_ctest DIR REPORTS-TO-FILES(yes|no) CTEST-SELECTION...
# A report can land while a test has captured stderr, where it would be lost: with yes the
# sanitizers write to files, shown after the run, and any report fails the pass.
sanitized_ctest() {
    local dir=$1 to_files=$2
    shift 2
    local logs="$dir/sanitizer-logs" asan="halt_on_error=1:detect_leaks=1"
    local ubsan="halt_on_error=1:print_stacktrace=1" tsan="halt_on_error=1:second_deadlock_stack=1"
    rm -rf "$logs"
    mkdir -p "$logs"
    if [ "$to_files" = yes ]; then
        asan+=":log_path=$logs/asan" ubsan+=":log_path=$logs/ubsan" tsan+=":log_path=$logs/tsan"
    fi
    echo "== ctest $* in $(basename "$dir")"
    local status=0
    ASAN_OPTIONS=$asan UBSAN_OPTIONS=$ubsan TSAN_OPTIONS=$tsan \
        ctest --test-dir "$dir" --output-on-failure -j"$JOBS" --timeout "$TEST_TIMEOUT" "$@" ||
        status=1
    if compgen -G "$logs/*" >/dev/null; then
        echo "== sanitizer reports:"
        cat "$logs"/*
        status=1
    fi
    return $status
}

if sanitized_build "$ROOT/build-asan" address,undefined; then
    sanitized_ctest "$ROOT/build-asan" yes -L '^unit$' -LE '^e2e$' || failed=1
    # The end-to-end tests run under umockdev's preload, which takes over mkdir before it can
    # serve it; a sanitizer log path makes the runtime call mkdir at start-up, so these report
    # to stderr.
    sanitized_ctest "$ROOT/build-asan" no -L '^e2e$' || failed=1
else
    failed=1
fi
if sanitized_build "$ROOT/build-tsan" thread concurrency_test; then
    sanitized_ctest "$ROOT/build-tsan" yes -R '^Concurrency\.' || failed=1
else
    failed=1
fi

echo "== all tests"
configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== fault sweep: injection points covered per function"
"$ROOT/build/tests/fault_sweep_oom_test" | grep -F '[ sweep' || failed=1
ctest --test-dir "$ROOT/build" --output-on-failure -j"$JOBS" --timeout "$TEST_TIMEOUT" || failed=1
exit $failed
