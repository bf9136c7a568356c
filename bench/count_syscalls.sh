#!/usr/bin/env bash
# System calls on the calling thread per call of emulated_bench cases, as strace sees them: each
# case runs twice with a fixed iteration count, and the difference between the two runs divided
# by the difference in calls leaves out set-up and the first call.
#
#   bash bench/count_syscalls.sh EMULATED_BENCH CASE...
#
# Prints one line per case: the case, all calls per call, and the calls without the emulation's
# own traffic (umockdev's preload passes each request to the device node over a socket:
# sendto, recvfrom, rt_sigprocmask, clock_nanosleep, socket, connect).
set -euo pipefail
bin=$1
shift
low=10 high=30
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count N CASE: "all own" system calls of the main thread in one run of N calls.
count() {
    local trace="$work/trace.$1"
    IOKITEXT_BENCH_ITERATIONS=$1 strace -f -qq -o "$trace" "$bin" --benchmark_filter="^$2/" \
        >/dev/null 2>&1
    awk 'NR == 1 { main = $1 }
         $1 == main && !/resumed>/ {
             name = $2; sub(/\(.*/, "", name); ++all
             if (name !~ /^(sendto|recvfrom|rt_sigprocmask|clock_nanosleep|socket|connect)$/) ++own
         }
         END { print all + 0, own + 0 }' "$trace"
}

for case in "$@"; do
    read -r all1 own1 < <(count $low "$case")
    read -r all2 own2 < <(count $high "$case")
    awk -v c="$case" -v a="$((all2 - all1))" -v o="$((own2 - own1))" -v n="$((high - low))" \
        'BEGIN { printf "%s\t%.1f\t%.1f\n", c, a / n, o / n }'
done
