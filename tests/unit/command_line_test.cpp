/*
 * Runs parseCommandLine over a table of argument lists and checks either the settings it returns
 * or the failure it raises. One parameterised test takes a row at a time, builds an argv from it
 * and branches on whether the row holds expected settings. A failing row must both throw
 * RTAssertException and leave an error.log, whose text is compared with the row's message. The
 * rows are constants shared by all runs, so a new case needs only a new row.
 */
#include "app/CommandLine.h"
#include "base/RTAssert.h"
#include "fixtures/ScratchDir.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace lumo {
namespace {

using namespace decklink;

// Rates are whole numbers: the 5994 modes and NTSC expect 59, not 60. The test compares just these
// five fields, so a field added to StartupSettings goes unchecked until it is set here and
// compared there.
StartupSettings settings(BMDDisplayMode mode, int width, int height, int rate, bool audioOff) {
    StartupSettings s;
    s.captureMode = mode;
    s.frameWidth = width;
    s.frameHeight = height;
    s.frameRate = rate;
    s.audioDisabled = audioOff;
    return s;
}

// One row of the table. Whether expected holds a value decides which half of the test runs;
// failureMessage is read only when it is empty.
struct Case {
    // Becomes part of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    std::vector<std::string> arguments; // after the program name
    std::optional<StartupSettings> expected;
    std::string failureMessage; // when nothing is expected: the failed check's message
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

Case accepts(const char* name, std::vector<std::string> arguments, StartupSettings expected) {
    return {name, std::move(arguments), expected, {}};
}

Case fails(const char* name, std::vector<std::string> arguments, std::string message) {
    return {name, std::move(arguments), std::nullopt, std::move(message)};
}

// Must stay above kCases: objects in one source file are initialised in order of definition, and
// the table copies this value.
const StartupSettings k720p5994 = settings(bmdModeHD720p5994, 1280, 720, 59, false);

const Case kCases[] = {
    accepts("NoArguments", {}, k720p5994),

    // Every name selects its own mode: no name is contained in another that comes earlier in
    // the table ("1080p5994" does not contain "720p5994", "720p5994" does not contain
    // "720p60").
    accepts("Mode720p60", {"-mode=720p60"}, settings(bmdModeHD720p60, 1280, 720, 60, false)),
    accepts("Mode720p5994", {"-mode=720p5994"}, k720p5994),
    accepts("Mode720p50", {"-mode=720p50"}, settings(bmdModeHD720p50, 1280, 720, 50, false)),
    accepts("Mode1080p60", {"-mode=1080p60"}, settings(bmdModeHD1080p6000, 1920, 1080, 60, false)),
    accepts("Mode1080p5994", {"-mode=1080p5994"},
            settings(bmdModeHD1080p5994, 1920, 1080, 59, false)),
    accepts("Mode1080p50", {"-mode=1080p50"}, settings(bmdModeHD1080p50, 1920, 1080, 50, false)),
    accepts("Mode1080p30", {"-mode=1080p30"}, settings(bmdModeHD1080p30, 1920, 1080, 30, false)),
    accepts("Mode1080p25", {"-mode=1080p25"}, settings(bmdModeHD1080p25, 1920, 1080, 25, false)),
    accepts("ModePAL", {"-mode=PAL"}, settings(bmdModePALp, 720, 576, 50, false)),
    accepts("ModeNTSC", {"-mode=NTSC"}, settings(bmdModeNTSCp, 720, 480, 59, false)),

    accepts("ModeThenDisableAudio", {"-mode=1080p5994", "-disable-audio"},
            settings(bmdModeHD1080p5994, 1920, 1080, 59, true)),
    accepts("DisableAudioThenMode", {"-disable-audio", "-mode=1080p5994"},
            settings(bmdModeHD1080p5994, 1920, 1080, 59, true)),
    accepts("DisableAudioTwice", {"-disable-audio", "-disable-audio"},
            settings(bmdModeHD720p5994, 1280, 720, 59, true)),
    accepts("DisableAudioWithSuffix", {"-disable-audioXYZ"},
            settings(bmdModeHD720p5994, 1280, 720, 59, true)),

    // The name may stand anywhere in the argument; the table order, not the position in the
    // argument, decides between two contained names.
    accepts("NameInsideArgument", {"-mode=x720p50y"},
            settings(bmdModeHD720p50, 1280, 720, 50, false)),
    accepts("TableOrderBeatsPosition", {"-mode=1080p50720p60"},
            settings(bmdModeHD720p60, 1280, 720, 60, false)),
    accepts("PalBeforeNtsc", {"-mode=NTSC+PAL"}, settings(bmdModePALp, 720, 576, 50, false)),

    // A later mode replaces the earlier one entirely (size and rate included); the audio switch
    // stays.
    accepts("LaterModeOverrides", {"-mode=1080p25", "-disable-audio", "-mode=PAL"},
            settings(bmdModePALp, 720, 576, 50, true)),

    fails("LowerCaseName", {"-mode=pal"}, "Unknown capture mode."),
    fails("EmptyModeName", {"-mode="}, "Unknown capture mode."),
    fails("UnknownModeAfterGoodOne", {"-mode=720p60", "-mode=4k"}, "Unknown capture mode."),
    fails("NoLeadingDash", {"mode=720p60"}, "Unknown argument: mode=720p60"),
    fails("ModeWithoutEquals", {"-mode1080p60"}, "Unknown argument: -mode1080p60"),
    fails("DoubleDash", {"--mode=720p60"}, "Unknown argument: --mode=720p60"),
    fails("EmptyArgument", {""}, "Unknown argument: "),
    fails("ReportsTheOffendingArgument", {"-disable-audio", "-fullscreen", "-other"},
          "Unknown argument: -fullscreen"),
};

// Binary mode keeps line ends as written. A file that can't be opened gives an empty string, which
// isLumoReport then rejects at its first comparison.
std::string readWholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The report must be exactly "Runtime assertion failed in Lumo on line <N>\n# Check: <check>\n
// # Message: <message>\n" with N a positive decimal line number.
::testing::AssertionResult isLumoReport(const std::string& report, const std::string& check,
                                        const std::string& message) {
    const std::string head = "Runtime assertion failed in Lumo on line ";
    const std::string tail = "\n# Check: " + check + "\n# Message: " + message + "\n";
    // compare clamps the length to the report's end, so a short or empty report counts as
    // different instead of throwing.
    if (report.compare(0, head.size(), head) != 0) {
        return ::testing::AssertionFailure()
               << "report does not begin with \"" << head << "\": \"" << report << "\"";
    }
    size_t digitsEnd = head.size();
    while (digitsEnd < report.size() &&
           std::isdigit(static_cast<unsigned char>(report[digitsEnd])) != 0) {
        ++digitsEnd;
    }
    // Rejecting a first digit of 0 rules out both 0 and padded numbers such as 042.
    if (digitsEnd == head.size() || report[head.size()] == '0') {
        return ::testing::AssertionFailure() << "no positive line number: \"" << report << "\"";
    }
    // Comparing everything that remains means extra text, such as a second report appended to the
    // file, fails too.
    if (report.substr(digitsEnd) != tail) {
        return ::testing::AssertionFailure()
               << "after the line number: \"" << report.substr(digitsEnd) << "\", expected \""
               << tail << "\"";
    }
    return ::testing::AssertionSuccess();
}

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, ReadsArgumentsInTurn) {
    const Case& c = GetParam();
    // The pointers borrow from the row's strings, which outlive the call. No null pointer ends the
    // list, unlike main's argv, so argc alone bounds it.
    std::vector<const char*> argv{"lumo"};
    for (const std::string& argument : c.arguments) {
        argv.push_back(argument.c_str());
    }
    const int argc = static_cast<int>(argv.size());

    if (c.expected) {
        const StartupSettings got = parseCommandLine(argc, argv.data());
        EXPECT_EQ(got.captureMode, c.expected->captureMode);
        EXPECT_EQ(got.frameWidth, c.expected->frameWidth);
        EXPECT_EQ(got.frameHeight, c.expected->frameHeight);
        EXPECT_EQ(got.frameRate, c.expected->frameRate);
        EXPECT_EQ(got.audioDisabled, c.expected->audioDisabled);
        return;
    }

    lumo::test::ScratchDir scratch; // a working directory of its own: no stale or foreign report
    EXPECT_THROW(parseCommandLine(argc, argv.data()), RTAssertException);
    // The name is relative, so the file must be read while scratch is still alive.
    EXPECT_TRUE(isLumoReport(readWholeFile("error.log"), "false", c.failureMessage));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace lumo
