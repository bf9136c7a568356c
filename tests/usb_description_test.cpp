// The configuration descriptor written from a description, against bytes laid out by hand: the
// buses and the emulated devices all report these bytes, so a fault here would look right to
// every comparison between them.
#include <usb_description.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using usb::Transfer;

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

usb::Configuration BulkPair() {
    return usb::Configuration(1, {{{usb::Endpoint(0x01), usb::Endpoint(0x82)}}});
}

usb::Configuration EveryField() {
    usb::Interface interface({usb::Endpoint(0x83, Transfer::Interrupt, 0x1408, 9)});
    interface.endpoints[0].extra = {2, 0x25};
    interface.number = 5;
    interface.interfaceClass = 2;
    interface.subClass = 3;
    interface.protocol = 1;
    interface.stringIndex = 6;
    interface.extra = {5, 0x24, 0, 0x10, 1};
    usb::Configuration config(3, {interface});
    config.stringIndex = 4;
    config.attributes = 0xc0;
    config.maxPower = 0xfa;
    config.extra = {3, 0x0b, 7};
    return config;
}

// Interface 1 has two settings, the second with an audio endpoint; the last interface takes its
// position for its number.
usb::Configuration AlternateSettings() {
    usb::Interface first;
    usb::Interface idle;
    idle.number = 1;
    usb::Interface streaming({usb::Endpoint(0x01, Transfer::Isochronous, 0x00c0, 1)});
    streaming.number = 1;
    streaming.alternate = 1;
    streaming.endpoints[0].attributes |= 0x0c;  // synchronous
    streaming.endpoints[0].audio = true;
    streaming.endpoints[0].refresh = 2;
    streaming.endpoints[0].synchAddress = 0x81;
    streaming.endpoints[0].extra = {3, 0x25, 1};
    return usb::Configuration(2, {first, idle, streaming, usb::Interface()});
}

usb::Configuration LongerThan255() {
    usb::Interface interface;
    interface.extra = Bytes(300, 0xaa);
    return usb::Configuration(1, {interface});
}

struct WriterCase {
    const char* name;
    usb::Configuration (*make)();
    Bytes expected;
};

std::ostream& operator<<(std::ostream& os, const WriterCase& c) {
    return os << c.name;
}

const WriterCase kWriterCases[] = {
    {"NoInterfaces", [] { return usb::Configuration(7); }, {9, 2, 9, 0, 0, 7, 0, 0x80, 50}},
    {"BulkPair", BulkPair, {9, 2, 32,   0, 1,    1,    0, 0x80, 50,  //
                            9, 4, 0,    0, 2,    0xff, 0, 0,    0,   //
                            7, 5, 0x01, 2, 0x00, 0x02, 0,            //
                            7, 5, 0x82, 2, 0x00, 0x02, 0}},
    {"EveryFieldInItsPlace",
     EveryField,
     {9, 2, 35,   0, 1,    3,    4, 0xc0, 0xfa, 3, 0x0b, 7,           //
      9, 4, 5,    0, 1,    2,    3, 1,    6,    5, 0x24, 0, 0x10, 1,  //
      7, 5, 0x83, 3, 0x08, 0x14, 9, 2,    0x25}},
    {"AlternateSettingsCountedOnce",
     AlternateSettings,
     {9, 2, 57,   0,    3,    2,    0, 0x80, 50,                //
      9, 4, 0,    0,    0,    0xff, 0, 0,    0,                 //
      9, 4, 1,    0,    0,    0xff, 0, 0,    0,                 //
      9, 4, 1,    1,    1,    0xff, 0, 0,    0,                 //
      9, 5, 0x01, 0x0d, 0xc0, 0x00, 1, 2,    0x81, 3, 0x25, 1,  //
      9, 4, 3,    0,    0,    0xff, 0, 0,    0}},
    {"LongerThan255", LongerThan255,
     Join({{9, 2, 0x3e, 0x01, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xff, 0, 0, 0}, Bytes(300, 0xaa)})},
};

class ConfigurationDescriptor : public ::testing::TestWithParam<WriterCase> {};

TEST_P(ConfigurationDescriptor, IsTheDescriptorsInDeviceOrder) {
    EXPECT_EQ(usb::ConfigurationDescriptor(GetParam().make()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConfigurationDescriptor, ::testing::ValuesIn(kWriterCases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) {
                             return std::string(info.param.name);
                         });

// What a bus uses before an alternate setting is chosen: each interface's first setting, by the
// interface's position.
TEST(InterfaceAt, CountsInterfacesNotSettings) {
    const usb::Configuration config = AlternateSettings();
    EXPECT_EQ(usb::InterfaceCount(config), 3u);
    EXPECT_EQ(usb::InterfaceAt(config, 0), &config.interfaces[0]);
    EXPECT_EQ(usb::InterfaceAt(config, 1), &config.interfaces[1]);
    EXPECT_EQ(usb::InterfaceAt(config, 2), &config.interfaces[3]);
    EXPECT_EQ(usb::InterfaceAt(config, 3), nullptr);
    EXPECT_EQ(usb::InterfaceAt(usb::Configuration(1), 0), nullptr);
}

}  // namespace
