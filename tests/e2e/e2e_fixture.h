// What the end-to-end tests share: the endpoints of e2e::BulkDevice and a fixture that plugs
// emulated devices and checks, once the test is done, that each saw only requests it knows.
#ifndef TESTS_E2E_E2E_FIXTURE_H
#define TESTS_E2E_E2E_FIXTURE_H

#include "usb_emulator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace e2e_fixture {

using e2e::EmulatedDevice;
using e2e::EndpointSpec;
using e2e::Step;
using e2e::Transfer;
using Bytes = std::vector<uint8_t>;

// The endpoint addresses of e2e::BulkDevice.
constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x81;

class EmulatedBusTest : public ::testing::Test {
  protected:
    void SetUp() override { e2e::StartEmulation(); }

    void TearDown() override {
        for (auto& device : devices_) {
            EXPECT_TRUE(device->UnknownRequests().empty()) << device->Name();
        }
        devices_.clear();
    }

    EmulatedDevice& Plug(const e2e::DeviceSpec& spec) {
        devices_.push_back(e2e::Plug(spec));
        return *devices_.back();
    }

    std::vector<std::unique_ptr<EmulatedDevice>> devices_;
};

}  // namespace e2e_fixture

#endif
