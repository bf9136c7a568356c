// Shared test fixture: a clean simulated bus, the platform's accounting, counted pauses and
// captured diagnostic lines.
#ifndef TESTS_SUPPORT_FIXTURE_H
#define TESTS_SUPPORT_FIXTURE_H

#include "IOKitExt.h"
#include "platform/inspect.h"
#include "sim_bus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// The numbers of the device "d" that OneInterface describes and Take finds.
constexpr uint16_t kDeviceVendor = 0x04d8;
constexpr uint16_t kDeviceProduct = 0x00ab;

// Bulk out at pipe reference 1, bulk in at 2: the layout the transfers expect.
inline const std::vector<sim::Endpoint> kBulkPair = {sim::BulkOut(1), sim::BulkIn(2)};

// The device "d" with one configuration (value 1) whose one interface has these endpoints.
sim::DeviceSpec OneInterface(std::vector<sim::Endpoint> endpoints);

// A text the library holds for returning: where it lies and what it says.
struct StoredText {
    const char* address;
    std::string text;
    bool operator==(const StoredText& other) const {
        return address == other.address && text == other.text;
    }
};

// The texts the library holds, in the order of its list.
std::vector<StoredText> StoredTexts();

// Whether nobody holds the library's mutex.
bool MutexFree();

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
    // The device "d" of OneInterface; a missing one fails the test.
    IOKitExtDeviceRef Take();

    // Nothing of a call is left: only the caller's reference to "d" is alive.
    void ExpectOnlyCallersReference(const sim::Device& sim);
    // The call's connection is gone and the caller's reference carries another transfer.
    void ExpectEndedAndUsable(IOKitExtDeviceRef device, sim::Device& sim);

    // Checks that every platform object has been given back exactly once.
    void ExpectBalanced();
};

}  // namespace testing_support

#endif
