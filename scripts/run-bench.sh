#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in Release, runs them (timed, and the simulated
# bus's cases under callgrind for instructions per call) and prints one table. Every ratio is
# taken from one run, both sides measured in the same process.
#
#   bash scripts/run-bench.sh [seconds per timed case, 0.5] [calls under callgrind, 400] [runs, 5]
#
# A timed figure is the median of its runs; the machine may be shared, and instruction counts
# are the steadier measure.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
PACKAGES+=(valgrind jq strace)
install_missing
unset LIBUSB_DEBUG

MIN_TIME=${1:-0.5}
IR_CALLS=${2:-400}
REPETITIONS=${3:-5}
BUILD="$ROOT/build-bench"
OUT="$BUILD/bench-results"

configure_and_build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DIOKITEXT_BENCH=ON >/dev/null
rm -rf "$OUT"
mkdir -p "$OUT"

binaries=("$BUILD/bench/sim_bench")
[ -x "$BUILD/bench/emulated_bench" ] && binaries+=("$BUILD/bench/emulated_bench")

# Timed runs: name, seconds per call, seconds per unit, platform calls per call, other figures.
for bin in "${binaries[@]}"; do
    name=$(basename "$bin")
    echo "== $name (timed, $MIN_TIME s a case, median of $REPETITIONS)" >&2
    # Repetitions of the cases interleaved at random, so that a slow spell of a shared machine
    # falls on both sides of a ratio.
    "$bin" --benchmark_min_time="$MIN_TIME" --benchmark_repetitions="$REPETITIONS" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_out="$OUT/$name.json" \
        --benchmark_out_format=json >&2
done
jq -r '
    def seconds: if .time_unit == "ns" then 1e-9 elif .time_unit == "us" then 1e-6
                 elif .time_unit == "ms" then 1e-3 else 1 end;
    .benchmarks[] | select(.aggregate_name == "median" or .run_type == "iteration")
    | [(.run_name | sub("(/iterations:[0-9]+)?(/real_time)?$"; "")), (.real_time * seconds), (.per_unit // 0), (.platform_calls // 0),
                     (.heap_per_text // 0), (.text_bytes // 0)] | @tsv' \
    "$OUT"/*.json >"$OUT/timed.tsv"

# Instructions: collection is on only around each case's calls, one dump per case.
echo "== sim_bench (callgrind, $IR_CALLS calls a case)" >&2
valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind.%p" \
    "$BUILD/bench/sim_bench" --ir_calls="$IR_CALLS" >"$OUT/ir-cases.txt" 2>"$OUT/callgrind.log"
for dump in "$OUT"/callgrind.*.*; do
    awk '/^desc: Trigger: Client Request: /{name=$5} /^summary:/{print name "\t" $2}' "$dump"
done >"$OUT/ir-totals.tsv"
awk 'NR==FNR{total[$1]=$2; next}
     {split($3, c, "="); split($4, u, "="); n=$2
      if (n in total) print n "\t" total[n] / c[2] "\t" total[n] / c[2] / u[2]}' \
    "$OUT/ir-totals.tsv" <(sed 's/^ir-case /x /; s/ /\t/g' "$OUT/ir-cases.txt") >"$OUT/ir.tsv"

# The table.
awk -F'\t' '
    FILENAME ~ /timed.tsv$/ {t[$1]=$2; unit[$1]=$3; calls[$1]=$4; heap[$1]=$5; text[$1]=$6; next}
    {ir[$1]=$2; irunit[$1]=$3}
    function us(s) { return sprintf("%10.2f us", s * 1e6) }
    function ratio(a, b) { return (b > 0) ? sprintf("%8.2f", a / b) : "       -" }
    function row(label, name) {
        if (!(name in t)) return
        printf "  %-34s %s %12s %8.0f\n", label, us(t[name]),
               (name in ir) ? sprintf("%.0f", ir[name]) : "-", calls[name]
    }
    function pair(label, a, b) {
        if (!(a in t) || !(b in t)) return
        printf "  %-46s %s %s\n", label, ratio(t[a], t[b]),
               (a in ir && b in ir) ? ratio(ir[a], ir[b]) : "       -"
    }
    END {
        print ""
        print "Cost per call, simulated bus              time/call   Ir/call  platform calls"
        row("enumerate (1 device, begin..cleanup)", "sim/enumerate")
        row("next", "sim/next")
        row("describe (+ free of the text)", "sim/describe")
        row("exchange (64 B echo)", "sim/exchange")
        row("block send, 1 piece", "sim/send_1piece")
        row("block send, 1 MiB", "sim/send_1MiB")
        row("  raw platform calls: exchange", "sim/raw_exchange")
        row("  raw platform calls: send 1 piece", "sim/raw_send_1piece")
        row("  raw platform calls: send 1 MiB", "sim/raw_send_1MiB")
        print ""
        print "Ratios (one run)                                     time       Ir"
        pair("exchange: library / raw platform calls", "sim/exchange", "sim/raw_exchange")
        pair("send 1 piece: library / raw platform calls", "sim/send_1piece", "sim/raw_send_1piece")
        pair("send 1 MiB: library / raw platform calls", "sim/send_1MiB", "sim/raw_send_1MiB")
        if ("sim/send_1MiB" in t && "sim/send_1piece" in t)
            printf "  %-46s %8.2f %8.2f\n", "send 1 MiB / send 1 piece (1024 pieces)",
                   t["sim/send_1MiB"] / t["sim/send_1piece"],
                   ir["sim/send_1MiB"] / ir["sim/send_1piece"]
        print ""
        print "Enumeration by matching devices          time/device  Ir/device"
        for (i = 1; i <= 4; ++i) {
            n = (i == 1) ? 1 : (i == 2) ? 10 : (i == 3) ? 100 : 1000
            name = "sim/enumerate_devices/" n
            if (name in t)
                printf "  %-34s %s %10.0f\n", n (n == 1 ? " device" : " devices"), us(unit[name]), irunit[name]
        }
        a = "sim/enumerate_devices/1000"; b = "sim/enumerate_devices/10"
        if (a in t && b in t)
            printf "  %-34s %13s %10s\n", "per device, 1000 vs 10 (ratio)",
                   ratio(unit[a], unit[b]), ratio(irunit[a], irunit[b])
        if ("emu/exchange" in t) {
            print ""
            print "Emulated devices (umockdev), one run             time/call"
            printf "  %-42s %s\n", "exchange through the library", us(t["emu/exchange"])
            printf "  %-42s %s\n", "exchange, raw platform calls", us(t["emu/raw_exchange"])
            printf "  %-42s %s\n", "exchange, raw libusb, same steps", us(t["emu/raw_libusb_exchange"])
            printf "  %-42s %s\n", "exchange, 1 KiB buffer, library", us(t["emu/exchange_1KiB"])
            printf "  %-42s %s\n", "exchange, 1 KiB buffer, raw libusb", us(t["emu/raw_libusb_exchange_1KiB"])
            printf "  %-42s %s\n", "send 1 MiB through the library", us(t["emu/send_1MiB"])
            printf "  %-42s %s\n", "send 1 MiB, raw platform calls", us(t["emu/raw_send_1MiB"])
            printf "  %-42s %s\n", "send 1 MiB, raw libusb, 1024 B pieces", us(t["emu/raw_libusb_send_1MiB"])
            print "  ratios (one run)"
            printf "  %-42s %8.2f\n", "exchange: library / raw libusb",
                   t["emu/exchange"] / t["emu/raw_libusb_exchange"]
            printf "  %-42s %8.2f\n", "exchange, 1 KiB buffer: library / raw libusb",
                   t["emu/exchange_1KiB"] / t["emu/raw_libusb_exchange_1KiB"]
            printf "  %-42s %8.2f\n", "exchange: library / raw platform calls",
                   t["emu/exchange"] / t["emu/raw_exchange"]
            printf "  %-42s %8.2f MiB/s\n", "send throughput, library", 1 / t["emu/send_1MiB"]
            printf "  %-42s %8.2f MiB/s\n", "send throughput, raw libusb",
                   1 / t["emu/raw_libusb_send_1MiB"]
            printf "  %-42s %8.2f\n", "send throughput: library / raw libusb",
                   t["emu/raw_libusb_send_1MiB"] / t["emu/send_1MiB"]
        }
        print ""
        print "Heap held per retained description text      heap    text bytes"
        split("12 15 18", lengths, " ")
        for (i = 1; i <= 3; ++i) {
            name = "sim/text_memory/" lengths[i] "chars"
            if (name in t)
                printf "  %-42s %6.1f B %8d B\n", lengths[i] " characters", heap[name], text[name]
        }
    }' "$OUT/timed.tsv" "$OUT/ir.tsv"

if [ -x "$BUILD/bench/emulated_bench" ]; then
    echo ""
    echo "System calls per exchange on the calling thread (strace)     all   without umockdev's socket"
    bash "$ROOT/bench/count_syscalls.sh" "$BUILD/bench/emulated_bench" emu/exchange \
        emu/raw_libusb_exchange emu/exchange_1KiB emu/raw_libusb_exchange_1KiB |
        awk -F'\t' '{ printf "  %-56s %6.1f %10.1f\n", $1, $2, $3 }'
fi
