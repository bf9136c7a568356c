// Shared test fixture: a clean simulated bus, the platform's accounting, counted pauses and
// captured diagnostic lines.
#ifndef TESTS_SUPPORT_FIXTURE_H
#define TESTS_SUPPORT_FIXTURE_H

#include "IOKitExt.h"
#include "core/inspect.h"
#include "sim/sim_bus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// Pauses of the timed read, recorded instead of slept.
std::vector<uint32_t> Pauses();

// Lines written to stderr while it is alive.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    // Stops capturing and returns what was written.
    std::string Text();
    std::vector<std::string> Lines();

  private:
    bool active_ = true;
    std::string text_;
};

// The diagnostic line of a failed check, as the library writes it (without the line feed).
std::string DiagnosticLine(const std::string& hexStatus, const std::string& name, int line,
                           const std::string& file = "./IOKitExtensionsSendRecv");

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    sim::Bus& Bus() { return sim::TheSimBus(); }
    std::shared_ptr<sim::Device> Add(sim::DeviceSpec spec) { return Bus().Add(std::move(spec)); }

    // Every device an enumeration yields, and the enumeration ended.
    std::vector<IOKitExtDeviceRef> TakeAll(int32_t vendor, int32_t product);
    // The first device of a fresh enumeration for these numbers (the enumeration ended).
    IOKitExtDeviceRef TakeOne(int32_t vendor, int32_t product);
    void ReleaseAll(std::vector<IOKitExtDeviceRef>& devices);

    // Checks that every platform object has been given back exactly once.
    void ExpectBalanced();
};

}  // namespace testing_support

#endif
