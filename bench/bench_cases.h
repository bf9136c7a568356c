// The benchmark cases of one binary, run two ways: timed by Google Benchmark, or counted under
// callgrind (--ir_calls=N) with collection on only around N calls of the case's operation.
//
// Every operation checks its own result, so that a broken call that returns early is never
// reported as a fast one: a wrong result fails the case and the binary's exit status.
#ifndef BENCH_BENCH_CASES_H
#define BENCH_BENCH_CASES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bench {

class Case {
  public:
    virtual ~Case() = default;

    // Builds what the operation needs; an empty result is the case's setup failure.
    virtual std::string SetUp() { return {}; }
    // One call of what is measured; false when its result is not the expected one.
    virtual bool Op() = 0;
    // A state the operation cannot go on from (an enumeration at its end, say). Reset runs
    // with the clock stopped and callgrind's collection off.
    virtual bool NeedsReset() { return false; }
    virtual void Reset() {}
    virtual void TearDown() {}
    // Figures of the case, added to the timed run's counters (bytes per text, say).
    virtual void Figures(std::function<void(const std::string&, double)>) {}
};

struct CaseInfo {
    std::string name;
    std::function<std::unique_ptr<Case>()> make;
    // Units of work per operation (devices of an enumeration, bytes of a send): the timed run
    // reports seconds per unit as "per_unit".
    double units = 1;
    // Callgrind runs N / divisor operations (at least 3) of a heavy case.
    int64_t irDivisor = 1;
    // Counted under callgrind; cases whose operation waits on another thread are not.
    bool countInstructions = true;
};

void Register(CaseInfo info);

// Runs the registered cases: the benchmark flags as usual, or --ir_calls=N under callgrind.
// Returns non-zero when a case failed.
int Main(int argc, char** argv);

}  // namespace bench

#endif
