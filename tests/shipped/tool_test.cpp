// The example program as its users run it: arguments, messages and exit codes, against emulated
// devices made in the tool's own process by the emulation library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. RunTool walks the list to build the child's
// environment.
extern char** environ;

namespace {

// What one run of the tool left behind. exitCode stays -1 when the tool could not be started or
// was ended by a signal, and no row of the tables expects -1, so such a run fails its test.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps the bytes as the tool wrote them. A file that cannot be opened reads as an
// empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TempPath(const char* tag) {
    std::string path = ::testing::TempDir() + "tool_" + tag + "_XXXXXX";
    // mkstemp overwrites the six X's in place, which is why it gets the string's own buffer, and
    // creates the file. Only the name is needed, so the descriptor is closed again; the file stays
    // until the caller unlinks it.
    const int fd = mkstemp(path.data());
    if (fd >= 0) close(fd);
    return path;
}

// Runs the tool with these arguments; with emulate set, in a process of emulated devices.
Outcome RunTool(const std::vector<std::string>& args, const std::string& emulate) {
    // The child gets a copy of this process's environment without three variables. A preload or
    // device list set for the test run itself would otherwise reach the cases that run without
    // emulation, and LIBUSB_DEBUG can make libusb log to stderr, which many cases require to be
    // empty.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // rfind with position 0 can match only at the start, so this is a prefix test:
        // "LD_PRELOAD=x" is dropped, while "MY_LD_PRELOAD=x" is kept.
        if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("IOKITEXT_EMULATE=", 0) == 0 ||
            entry.rfind("LIBUSB_DEBUG=", 0) == 0) {
            continue;
        }
        env.push_back(entry);
    }
    if (!emulate.empty()) {
        // The dynamic loader brings the emulation library into the tool's process before the
        // tool's other libraries, and the second variable carries the device list.
        env.push_back(std::string("LD_PRELOAD=") + EMULATION_PRELOAD);
        env.push_back("IOKITEXT_EMULATE=" + emulate);
    }
    // By convention argv[0] is the program itself, so the case's arguments start at index 1.
    std::vector<std::string> argv = {TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());

    // posix_spawn takes arrays of char pointers that end in a null pointer. These pointers lead
    // into the strings of argv and env, so neither vector may change or go away before the spawn
    // call has returned.
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Files take output of any length without a reader; with pipes, a tool that filled one would
    // block while this process sat in waitpid.
    const std::string outPath = TempPath("out");
    const std::string errPath = TempPath("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is at its end from the start, so a tool that read it would not wait on the
    // terminal of the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // There is no O_CREAT here: TempPath has already created both files, and the mode argument 0
    // therefore has no effect.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_TRUNC, 0);
    pid_t pid = -1;
    Outcome outcome;
    // posix_spawn returns an error number instead of setting errno, and pid is meaningful only
    // when it returns 0.
    const int spawned = posix_spawn(&pid, TOOL_PATH, &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        int status = 0;
        // WEXITSTATUS is defined only for a process that exited by itself. After a crash WIFEXITED
        // is false and exitCode keeps its -1.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            outcome.exitCode = WEXITSTATUS(status);
        }
    }
    // Read after waitpid, when the tool has ended and its output is complete.
    outcome.out = Slurp(outPath);
    outcome.err = Slurp(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return outcome;
}

// Every emulated case sees the same four devices, in this order.
const char kDevices[] = "echo:0x4d8:0xab,silent:0x4d8:0x2,stalled:0x4d8:0x3,outonly:0x4d8:0x4";

// One row of the tables below. The name becomes part of the test's name, so it must be unique
// within its suite and hold only letters, digits and underscores.
struct Case {
    const char* name;
    std::vector<std::string> args;
    bool emulated;
    int exitCode;
    std::string out;  // the whole standard output, when exact is set; else a part of it
    bool exact;
    std::string errPart;  // a part of the standard error stream; empty: the stream is empty
};

// GoogleTest prints the parameter through this operator; without it a failing row would be shown
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

class Tool : public ::testing::TestWithParam<Case> {};

// The one body behind both tables. Standard output is compared whole or searched, as the row's
// exact flag says; standard error is searched for errPart, or must be empty when errPart is.
TEST_P(Tool, ExitsWithItsCodeAndSaysWhy) {
    const Case& c = GetParam();
    // The empty string makes RunTool leave out the preload and the device list.
    const Outcome got = RunTool(c.args, c.emulated ? kDevices : "");
    EXPECT_EQ(got.exitCode, c.exitCode) << "stdout: " << got.out << "\nstderr: " << got.err;
    if (c.exact) {
        EXPECT_EQ(got.out, c.out);
    } else {
        EXPECT_NE(got.out.find(c.out), std::string::npos) << got.out;
    }
    if (c.errPart.empty()) {
        EXPECT_EQ(got.err, "");
    } else {
        EXPECT_NE(got.err.find(c.errPart), std::string::npos) << got.err;
    }
}

// A part of the usage text. It is expected on stderr with code 2 when no command is given, and on
// stdout with code 0 for --help.
const char kUsage[] = "usage: iokitext-tool list VID PID";

// Runs without emulated devices: code 2 answers arguments that cannot be used, 4 a block file that
// cannot be read. Some values sit just past an edge: 65536 is one more than 16 bits hold, 1048577
// is 1024 * 1024 + 1, "0x" has a prefix but no digits, and "123" does not split into pairs of
// digits.
INSTANTIATE_TEST_SUITE_P(
    BadArguments, Tool,
    ::testing::Values(
        Case{"NoCommand", {}, false, 2, "", true, kUsage},
        Case{"UnknownCommand", {"frob", "0", "0"}, false, 2, "", true, "unknown command \"frob\""},
        Case{"MissingProduct",
             {"list", "0x4d8"},
             false,
             2,
             "",
             true,
             "list needs a vendor and a product number"},
        Case{"VendorNotHex",
             {"list", "0xZZ", "0"},
             false,
             2,
             "",
             true,
             "bad vendor number \"0xZZ\""},
        Case{"VendorNegative", {"list", "-1", "0"}, false, 2, "", true, "bad vendor number \"-1\""},
        Case{"ProductTooLarge",
             {"list", "0", "65536"},
             false,
             2,
             "",
             true,
             "bad product number \"65536\""},
        Case{"ProductBarePrefix",
             {"list", "0", "0x"},
             false,
             2,
             "",
             true,
             "bad product number \"0x\""},
        Case{"ListTakesNoData",
             {"list", "1", "2", "--hex", "01"},
             false,
             2,
             "",
             true,
             "unexpected argument \"--hex\" for list"},
        Case{"SendWithoutData",
             {"send", "1", "2"},
             false,
             2,
             "",
             true,
             "send needs exactly one of --file and --hex"},
        Case{"SendWithBoth",
             {"send", "1", "2", "--file", "f", "--hex", "01"},
             false,
             2,
             "",
             true,
             "send needs exactly one of --file and --hex"},
        Case{"SendBadByte",
             {"send", "1", "2", "--hex", "01 zz"},
             false,
             2,
             "",
             true,
             "bad hex byte \"zz\""},
        Case{"SendOddDigits",
             {"send", "1", "2", "--hex", "123"},
             false,
             2,
             "",
             true,
             "bad hex byte \"123\""},
        Case{"SendMissingFile",
             {"send", "1", "2", "--file", "/nonexistent/block"},
             false,
             4,
             "",
             true,
             "cannot read /nonexistent/block"},
        Case{"ExchangeWithoutRequest",
             {"exchange", "1", "2"},
             false,
             2,
             "",
             true,
             "exchange needs --hex"},
        Case{"ExchangeSizeZero",
             {"exchange", "1", "2", "--hex", "01", "--size", "0"},
             false,
             2,
             "",
             true,
             "bad answer size \"0\""},
        Case{"ExchangeSizeTooLarge",
             {"exchange", "1", "2", "--hex", "01", "--size", "1048577"},
             false,
             2,
             "",
             true,
             "bad answer size \"1048577\""},
        Case{"ExchangeSizeWithoutValue",
             {"exchange", "1", "2", "--hex", "01", "--size"},
             false,
             2,
             "",
             true,
             "--size needs a value"},
        Case{"HexTwice",
             {"exchange", "1", "2", "--hex", "01", "--hex", "02"},
             false,
             2,
             "",
             true,
             "--hex given twice"},
        Case{"Help", {"--help"}, false, 0, kUsage, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Product 0 matches all four devices, and the decimal pair 1240 and 171 is 0x4d8 and 0xab. A
// failed transfer exits with 10 minus its result, so -3 gives 13, -2 gives 12 and -1 gives 11; no
// match gives 3. The device without an in pipe fails an exchange with -1 but a send with -2.
INSTANTIATE_TEST_SUITE_P(
    EmulatedDevices, Tool,
    ::testing::Values(
        Case{"ListsEveryMatchInOrder",
             {"list", "0x4d8", "0"},
             true,
             0,
             "VID;4d8;PID;ab;\nVID;4d8;PID;2;\nVID;4d8;PID;3;\nVID;4d8;PID;4;\n",
             true,
             ""},
        Case{"ListsByDecimalNumbers",
             {"list", "1240", "171"},
             true,
             0,
             "VID;4d8;PID;ab;\n",
             true,
             ""},
        Case{"ListsNothingForAnUnknownPair",
             {"list", "0x1234", "0x1"},
             true,
             3,
             "",
             true,
             "no device matches vendor 0x1234 product 0x0001"},
        Case{"ExchangePrintsTheAnswer",
             {"exchange", "0x4d8", "0xab", "--hex", "01 02,0a:FF"},
             true,
             0,
             "01 02 0a ff\n",
             true,
             ""},
        Case{"ExchangeReadsAtMostSize",
             {"exchange", "0x4d8", "0xab", "--hex", "0102030405", "--size", "3"},
             true,
             0,
             "01 02 03\n",
             true,
             ""},
        Case{"ExchangeWithASilentDevice",
             {"exchange", "0x4d8", "0x2", "--hex", "01"},
             true,
             13,
             "",
             true,
             "exchange failed (-3): no answer came"},
        Case{"ExchangeWithAStalledDevice",
             {"exchange", "0x4d8", "0x3", "--hex", "01"},
             true,
             12,
             "",
             true,
             "exchange failed (-2): the request could not be written"},
        Case{"ExchangeWithoutAnInPipe",
             {"exchange", "0x4d8", "0x4", "--hex", "01"},
             true,
             11,
             "",
             true,
             "exchange failed (-1): the device could not be opened or has no bulk pipes"},
        Case{"ExchangeWithNoDevice",
             {"exchange", "0x4d8", "0x99", "--hex", "01"},
             true,
             3,
             "",
             true,
             "no device matches vendor 0x04d8 product 0x0099"},
        Case{"SendsHexBytes",
             {"send", "0x4d8", "0xab", "--hex", "de ad be ef"},
             true,
             0,
             "sent 4 bytes\n",
             true,
             ""},
        Case{"SendsNothing",
             {"send", "0x4d8", "0xab", "--hex", ""},
             true,
             0,
             "sent 0 bytes\n",
             true,
             ""},
        Case{"SendToAStalledDevice",
             {"send", "0x4d8", "0x3", "--hex", "01"},
             true,
             12,
             "",
             true,
             "send failed (-2): the block could not be sent"},
        Case{"SendWithoutAnInPipe",
             {"send", "0x4d8", "0x4", "--hex", "01"},
             true,
             12,
             "",
             true,
             "send failed (-2)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A block read from a file goes out whole, in several pieces.
TEST(ToolFile, SendsAFileOfSeveralPieces) {
    const std::string path = TempPath("block");
    {
        // The inner block closes the stream, and so flushes it, before the tool opens the file.
        std::ofstream out(path, std::ios::binary);
        // The cast keeps the low 8 bits, so i = 37 gives 259 and is stored as 3. As 7 is odd, each
        // run of 256 bytes holds every byte value once, zero and line feed included.
        for (int i = 0; i < 3000; ++i) out.put(static_cast<char>(i * 7));
    }
    const Outcome got = RunTool({"send", "0x4d8", "0xab", "--file", path}, kDevices);
    // RunTool has waited for the tool to end, so the file is no longer needed.
    unlink(path.c_str());
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(got.out, "sent 3000 bytes\n");
}

}  // namespace
