#include "bench_cases.h"

#include "platform/inspect.h"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {
namespace {

std::vector<CaseInfo>& Cases() {
    // Built on first use, so Register works even from the static initialisers of other files.
    static std::vector<CaseInfo> cases;
    return cases;
}

std::atomic<bool> g_failed{false};

void Fail(const std::string& name, const std::string& why) {
    std::fprintf(stderr, "bench case %s: %s\n", name.c_str(), why.c_str());
    g_failed = true;
}

void Timed(benchmark::State& state, const CaseInfo& info) {
    std::unique_ptr<Case> c = info.make();
    const std::string setup = c->SetUp();
    if (!setup.empty()) {
        Fail(info.name, setup);
        state.SkipWithError(setup.c_str());
        return;
    }
    // The first call pays for what the platform makes once (interned constants, say).
    bool ok = c->Op();
    uint64_t resetCalls = 0;
    const uint64_t before = platform::inspect::TotalCalls();
    for (auto _ : state) {
        if (!ok) break;
        if (c->NeedsReset()) {
            state.PauseTiming();
            const uint64_t start = platform::inspect::TotalCalls();
            c->Reset();
            // Platform calls made by Reset are summed here and taken off the total later, so
            // platform_calls covers the timed loop without its resets.
            resetCalls += platform::inspect::TotalCalls() - start;
            state.ResumeTiming();
        }
        ok = c->Op();
    }
    if (!ok) {
        Fail(info.name, "an operation gave a wrong result");
        state.SkipWithError("an operation gave a wrong result");
        c->TearDown();
        return;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double calls = static_cast<double>(platform::inspect::TotalCalls() - before - resetCalls);
    // Rate plus invert gives seconds per unit: one iteration of 1024 units in 2.048 ms is 500000
    // units a second, reported as 0.000002.
    state.counters["per_unit"] = benchmark::Counter(
        iterations * info.units, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["platform_calls"] = calls / std::max(iterations, 1.0);
    c->Figures([&state](const std::string& key, double value) { state.counters[key] = value; });
    c->TearDown();
}

// Collection is on only around the measured calls, and each case's counts are dumped under its
// own name, so the script divides a dump's total by the calls it names.
void Counted(int64_t requested) {
    for (const CaseInfo& info : Cases()) {
        if (!info.countInstructions) continue;
        std::unique_ptr<Case> c = info.make();
        const std::string setup = c->SetUp();
        if (!setup.empty()) {
            Fail(info.name, setup);
            continue;
        }
        bool ok = c->Op();
        // With 1000 requested, a divisor of 64 gives 15 calls, and a divisor of 1000 gives 1,
        // raised to 3.
        const int64_t calls = std::max<int64_t>(3, requested / info.irDivisor);
        CALLGRIND_ZERO_STATS;
        for (int64_t i = 0; ok && i < calls; ++i) {
            if (c->NeedsReset()) {
                // Toggling flips the current state, so the pair pauses collection only if it was
                // on when the loop began; an unpaired toggle would invert what is collected
                // afterwards.
                CALLGRIND_TOGGLE_COLLECT;
                c->Reset();
                CALLGRIND_TOGGLE_COLLECT;
            }
            ok = c->Op();
        }
        // Dumped before TearDown, so its cost stays out of this case's figures.
        CALLGRIND_DUMP_STATS_AT(info.name.c_str());
        if (!ok) Fail(info.name, "an operation gave a wrong result");
        std::printf("ir-case %s calls=%lld units=%g\n", info.name.c_str(),
                    static_cast<long long>(calls), info.units);
        c->TearDown();
    }
}

}  // namespace

void Register(CaseInfo info) {
    Cases().push_back(std::move(info));
}

int Main(int argc, char** argv) {
    int64_t irCalls = 0;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // Kept out of args, since the benchmark library would report it as unrecognised. Text that
        // is not a number gives 0 and so a timed run.
        if (std::strncmp(argv[i], "--ir_calls=", 11) == 0)
            irCalls = std::atoll(argv[i] + 11);
        else
            args.push_back(argv[i]);
    }
    if (irCalls > 0) {
        Counted(irCalls);
        std::fflush(stdout);
        return g_failed ? 1 : 0;
    }
    // A fixed count, for looking at one case from outside (strace -c, say).
    const char* fixed = std::getenv("IOKITEXT_BENCH_ITERATIONS");
    for (const CaseInfo& info : Cases()) {
        auto* b = benchmark::RegisterBenchmark(
            info.name.c_str(), [info](benchmark::State& state) { Timed(state, info); });
        b->UseRealTime();
        if (fixed != nullptr && std::atoll(fixed) > 0) b->Iterations(std::atoll(fixed));
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}

}  // namespace bench
