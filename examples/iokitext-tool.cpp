// iokitext-tool: lists USB devices by vendor and product number, sends blocks to them and
// exchanges requests and answers with them, through the library's C interface alone.
#include "IOKitExt.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// Exit codes. A failed transfer exits with 10 minus its result: 11, 12 or 13.
constexpr int kOk = 0;
constexpr int kUsage = 2;
constexpr int kNoDevice = 3;
constexpr int kNoFile = 4;
constexpr int kTransferBase = 10;

constexpr uint32_t kDefaultAnswerSize = 1024;
// 1,048,576 bytes. It caps the buffer that Exchange allocates from a number typed by the user.
constexpr uint32_t kLargestAnswerSize = 1u << 20;

const char kUsageText[] =
    "usage: iokitext-tool list VID PID\n"
    "       iokitext-tool send VID PID (--file PATH | --hex \"01 02 ..\")\n"
    "       iokitext-tool exchange VID PID --hex \"01 02 ..\" [--size N]\n"
    "\n"
    "VID and PID are hexadecimal with 0x (0x4d8) or decimal (1240); 0 matches any.\n"
    "send and exchange use the first matching device. exchange prints the answer as hex,\n"
    "reading at most N bytes (default 1024).\n"
    "\n"
    "exit: 0 done, 2 bad arguments, 3 no matching device, 4 unreadable file,\n"
    "      11 the device could not be opened or has no bulk pipes, 12 the block or request\n"
    "      could not be written, 13 no answer came\n";

// Hands the code back so that a caller can report and return in one statement.
int Fail(int code, const std::string& message) {
    std::fprintf(stderr, "iokitext-tool: %s\n", message.c_str());
    return code;
}

int Usage(const std::string& message) {
    std::fprintf(stderr, "iokitext-tool: %s\n%s", message.c_str(), kUsageText);
    return kUsage;
}

// Returns -1 for a character that is no hex digit, so callers test the sign before they use the
// value.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A bare "0x" does not count as prefixed. Both parsers then meet the x as a digit and refuse it.
bool HasHexPrefix(const std::string& text) {
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// "0x4d8" or "1240", 0..limit.
std::optional<uint32_t> ParseNumber(const std::string& text, uint32_t limit) {
    const bool hex = HasHexPrefix(text);
    const size_t start = hex ? 2 : 0;
    if (text.size() <= start) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const int digit =
            hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0) return std::nullopt;
        // For "0x4d8" the value goes 4, then 4 * 16 + 13 = 77, then 77 * 16 + 8 = 1240.
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        // Checked after each digit, so the value never exceeds a 32-bit limit before the next
        // multiplication and a long input cannot wrap 64 bits. With limit 65535, "65536" passes at
        // 6553 and is refused at the last digit.
        if (value > limit) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Bytes written as hex pairs, separated by blanks, commas or colons or run together:
// "01 02 ff", "0x01,0x02", "0102ff". A lone digit is one byte.
std::optional<std::vector<uint8_t>> ParseHex(const std::string& text, std::string* bad) {
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < text.size()) {
        if (std::strchr(" \t\n,:", text[i]) != nullptr) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && std::strchr(" \t\n,:", text[end]) == nullptr) ++end;
        std::string token = text.substr(i, end - i);
        i = end;
        const std::string digits = HasHexPrefix(token) ? token.substr(2) : token;
        // One digit or an even number of them: "1" is one byte and "0102ff" is three, but "123" is
        // refused because its pairs would be ambiguous. The prefix is taken off once per token, so
        // "0x0102" gives two bytes.
        bool ok = !digits.empty() && (digits.size() <= 2 || digits.size() % 2 == 0);
        // Every digit is checked here, before any byte of the token is stored, so the conversions
        // below never see -1.
        for (char c : digits) ok = ok && HexDigit(c) >= 0;
        if (!ok) {
            *bad = token;
            return std::nullopt;
        }
        if (digits.size() == 1) {
            bytes.push_back(static_cast<uint8_t>(HexDigit(digits[0])));
            continue;
        }
        for (size_t k = 0; k < digits.size(); k += 2) {
            bytes.push_back(
                static_cast<uint8_t>(HexDigit(digits[k]) * 16 + HexDigit(digits[k + 1])));
        }
    }
    // Empty text, or text of separators alone, succeeds with no bytes.
    return bytes;
}

// Filled by Parse and only read afterwards. The optionals tell a flag that was not given from one
// given with an empty value.
struct Options {
    std::string command;
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::optional<std::string> file;
    std::optional<std::string> hex;
    std::optional<std::string> size;
};

// Parses the arguments; on a mistake returns the message to show.
std::optional<std::string> Parse(int argc, char** argv, Options* options) {
    if (argc < 2) return std::string("no command given");
    options->command = argv[1];
    if (options->command != "list" && options->command != "send" &&
        options->command != "exchange") {
        return "unknown command \"" + options->command + "\"";
    }
    if (argc < 4) return options->command + " needs a vendor and a product number";
    const struct {
        const char* what;
        const char* text;
        uint16_t* into;
    } numbers[] = {{"vendor", argv[2], &options->vendor}, {"product", argv[3], &options->product}};
    for (const auto& number : numbers) {
        // The limit of 0xffff is what makes the narrowing to 16 bits below lossless.
        const auto value = ParseNumber(number.text, 0xffff);
        if (!value) {
            return std::string("bad ") + number.what + " number \"" + number.text +
                   "\": expected 0 to 65535, in hex with 0x (0x4d8) or in decimal (1240)";
        }
        *number.into = static_cast<uint16_t>(*value);
    }
    for (int i = 4; i < argc; ++i) {
        const std::string flag = argv[i];
        // Stays null when the flag is unknown or does not belong to the command, so list accepts
        // no flags at all.
        std::optional<std::string>* slot = nullptr;
        if (flag == "--file" && options->command == "send") slot = &options->file;
        if (flag == "--hex" && options->command != "list") slot = &options->hex;
        if (flag == "--size" && options->command == "exchange") slot = &options->size;
        if (slot == nullptr) return "unexpected argument \"" + flag + "\" for " + options->command;
        if (slot->has_value()) return flag + " given twice";
        // The argument after a flag is taken as its value whatever it looks like: "--hex --file"
        // stores "--file" as the hex text, which ParseHex later refuses.
        if (i + 1 >= argc) return flag + " needs a value";
        *slot = argv[++i];
    }
    // The two are equal when both flags are given or neither is. Send relies on this when it reads
    // hex without a check.
    if (options->command == "send" && options->file.has_value() == options->hex.has_value()) {
        return std::string("send needs exactly one of --file and --hex");
    }
    if (options->command == "exchange" && !options->hex) {
        return std::string("exchange needs --hex with the request");
    }
    return std::nullopt;
}

// The first device that matches, with its enumeration already ended; null when none does.
IOKitExtDeviceRef FirstDevice(const Options& options) {
    const int32_t token = IOKitExtEnumDeviceBegin(options.vendor, options.product);
    IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token);
    // The device carries its own reference, so it stays usable after the enumeration ends. The
    // caller has to release it.
    IOKitExtEnumDeviceCleanup(token);
    return device;
}

std::string NoDeviceText(const Options& options) {
    char text[96];
    std::snprintf(text, sizeof text, "no device matches vendor 0x%04x product 0x%04x%s",
                  options.vendor, options.product,
                  options.vendor == 0 && options.product == 0 ? " (any)" : "");
    return text;
}

int List(const Options& options) {
    const int32_t token = IOKitExtEnumDeviceBegin(options.vendor, options.product);
    int found = 0;
    // Null ends the loop at the end of the devices and also after a failed lookup, so a failure
    // before the first device is reported as no match.
    while (IOKitExtDeviceRef device = IOKitExtEnumDeviceGetNext(token)) {
        const char* info = IOKitExtEnumGetInfo(device);
        std::printf("%s\n", info != nullptr ? info : "(no description)");
        // Each device is given back before the next is asked for; the enumeration does not do it.
        IOKitExtEnumItemRelease(device);
        ++found;
    }
    IOKitExtEnumDeviceCleanup(token);
    return found > 0 ? kOk : Fail(kNoDevice, NoDeviceText(options));
}

// The block is read and parsed before a device is looked for, so a bad file or bad hex is reported
// even with nothing attached.
int Send(const Options& options) {
    std::vector<uint8_t> block;
    if (options.file) {
        std::ifstream in(*options.file, std::ios::binary);
        if (!in) return Fail(kNoFile, "cannot read " + *options.file + ": " + std::strerror(errno));
        block.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return Fail(kNoFile, "cannot read " + *options.file);
        // The length is passed on as 32 bits, so a larger file is refused here; the cast below
        // would cut its size.
        if (block.size() > UINT32_MAX) return Fail(kUsage, *options.file + " is too large to send");
    } else {
        std::string bad;
        auto parsed = ParseHex(*options.hex, &bad);
        if (!parsed) return Usage("bad hex byte \"" + bad + "\" in --hex");
        block = std::move(*parsed);
    }

    IOKitExtDeviceRef device = FirstDevice(options);
    if (device == nullptr) return Fail(kNoDevice, NoDeviceText(options));
    const int32_t result = IOKitExtSend(device, reinterpret_cast<const char*>(block.data()),
                                        static_cast<uint32_t>(block.size()));
    // Released before the result is looked at, so success and failure both give the reference
    // back.
    IOKitExtEnumItemRelease(device);
    if (result != 0) {
        // Results are negative, so subtracting raises the code: -2 becomes 10 + 2 = 12.
        return Fail(kTransferBase - result,
                    "send failed (" + std::to_string(result) + "): the block could not be sent");
    }
    std::printf("sent %zu bytes\n", block.size());
    return kOk;
}

int Exchange(const Options& options) {
    std::string bad;
    auto request = ParseHex(*options.hex, &bad);
    if (!request) return Usage("bad hex byte \"" + bad + "\" in --hex");
    uint32_t size = kDefaultAnswerSize;
    if (options.size) {
        const auto parsed = ParseNumber(*options.size, kLargestAnswerSize);
        // Zero parses as a number but leaves no room for an answer, and the library would write
        // the request and then answer -3.
        if (!parsed || *parsed == 0) {
            return Usage("bad answer size \"" + *options.size + "\": expected 1 to " +
                         std::to_string(kLargestAnswerSize));
        }
        size = *parsed;
    }

    IOKitExtDeviceRef device = FirstDevice(options);
    if (device == nullptr) return Fail(kNoDevice, NoDeviceText(options));
    std::vector<char> answer(size);
    const int32_t result =
        IOKitExtSendAndRead(device, reinterpret_cast<const char*>(request->data()),
                            static_cast<uint32_t>(request->size()), answer.data(), size);
    IOKitExtEnumItemRelease(device);
    if (result < 0) {
        // The library's negative results here are -1, -2 and -3, so the last branch stands for -3.
        const char* why = result == -1   ? "the device could not be opened or has no bulk pipes"
                          : result == -2 ? "the request could not be written"
                                         : "no answer came";
        return Fail(kTransferBase - result,
                    "exchange failed (" + std::to_string(result) + "): " + why);
    }
    // A result that is not negative is the count of bytes read, at most size, so the index stays
    // inside the buffer.
    for (int32_t i = 0; i < result; ++i) {
        std::printf(i == 0 ? "%02x" : " %02x",
                    static_cast<unsigned>(static_cast<uint8_t>(answer[i])));
    }
    std::printf("\n");
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Help counts only as the sole argument. It goes to stdout with exit 0, while a mistake prints
    // the same text to stderr with exit 2.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s", kUsageText);
        return kOk;
    }
    Options options;
    if (auto mistake = Parse(argc, argv, &options)) return Usage(*mistake);
    if (options.command == "list") return List(options);
    if (options.command == "send") return Send(options);
    // Parse lets only three commands through, so what is left is exchange.
    return Exchange(options);
}
