/*
 * Runs argument lists through parseCommandLine and checks either the settings that come back or
 * the report that a refused list leaves in error.log. Each row of kCases becomes one test, and the
 * presence of its expected settings decides which half of the test body runs. Accepted rows are
 * compared field by field. Refused rows must throw RTAssertException, and then the report is read
 * back by its relative name and matched piece by piece, with only the line number left open.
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

// Leaves autoMode and soundBuffer at the defaults of StartupSettings; withAuto and withSoundBuffer
// set them on top of the result.
StartupSettings settings(BMDDisplayMode mode, int width, int height, int rate, bool audioOff) {
    StartupSettings s;
    s.captureMode = mode;
    s.frameWidth = width;
    s.frameHeight = height;
    s.frameRate = rate;
    s.audioDisabled = audioOff;
    return s;
}

// The test looks at failureMessage only when expected is empty, so a row carries one or the other
// and never needs both.
struct Case {
    const char* name;
    std::vector<std::string> arguments; // after the program name
    std::optional<StartupSettings> expected;
    std::string failureMessage; // when nothing is expected: the failed check's message
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case. Without it a failing row would be printed as a dump of its bytes instead of its name.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

Case accepts(const char* name, std::vector<std::string> arguments, StartupSettings expected) {
    return {name, std::move(arguments), expected, {}};
}

// The empty optional is what sends the row to the throwing half of the test.
Case fails(const char* name, std::vector<std::string> arguments, std::string message) {
    return {name, std::move(arguments), std::nullopt, std::move(message)};
}

// Rows that choose no mode build on this value. It has to be defined before kCases: objects of one
// source file are initialised from top to bottom, and the table copies it while it is being built.
// The rate is a whole number, so the 5994 modes expect 59 and not 60.
const StartupSettings k720p5994 = settings(bmdModeHD720p5994, 1280, 720, 59, false);

StartupSettings withAuto(StartupSettings s) {
    s.autoMode = true;
    return s;
}

// The duration goes through the same type that the settings hold, and the test later compares
// fillFrames(), not the milliseconds given here.
StartupSettings withSoundBuffer(StartupSettings s, double ms) {
    s.soundBuffer = SoundBufferWindow::fromMilliseconds(ms);
    return s;
}

// Each row stands alone, so rows can be added or moved freely. What matters is the order of the
// arguments inside a row, since they are read in turn. In LaterModeOverrides, for instance, PAL
// replaces 1080p25 with 720 by 576 at 50, while the audio switch between the two still counts.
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
    // Beyond the ten; none of their names holds one of the ten.
    accepts("Mode1440p24", {"-mode=1440p24"}, settings(bmdMode1440p24, 2560, 1440, 24, false)),
    accepts("Mode1440p5994", {"-mode=1440p5994"},
            settings(bmdMode1440p5994, 2560, 1440, 59, false)),
    accepts("Mode2160p30", {"-mode=2160p30"}, settings(bmdMode4K2160p30, 3840, 2160, 30, false)),
    accepts("Mode2160p60", {"-mode=2160p60"}, settings(bmdMode4K2160p60, 3840, 2160, 60, false)),
    accepts("Mode720p100", {"-mode=720p100"}, settings(bmdModeHD720p100, 1280, 720, 100, false)),
    accepts("Mode720p144", {"-mode=720p144"}, settings(bmdModeHD720p144, 1280, 720, 144, false)),
    accepts("Mode1080p120", {"-mode=1080p120"},
            settings(bmdModeHD1080p120, 1920, 1080, 120, false)),
    accepts("Mode1080p144", {"-mode=1080p144"},
            settings(bmdModeHD1080p144, 1920, 1080, 144, false)),
    // auto: the default until the device says; a later mode overrides it.
    accepts("ModeAuto", {"-mode=auto"}, withAuto(k720p5994)),
    accepts("ModeAfterAuto", {"-mode=auto", "-mode=PAL"},
            settings(bmdModePALp, 720, 576, 50, false)),
    fails("AutoInsideAnotherWord", {"-mode=autox"}, "Unknown capture mode."),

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

    // The sound buffer in milliseconds: whole or decimal, at both ends of the range, the later
    // one winning; anything that is not a plain number in the range is refused.
    accepts("SoundBuffer", {"-audio-buffer-ms=30"}, withSoundBuffer(k720p5994, 30)),
    accepts("SoundBufferDecimal", {"-audio-buffer-ms=22.5"}, withSoundBuffer(k720p5994, 22.5)),
    accepts("SoundBufferShortest", {"-audio-buffer-ms=5"}, withSoundBuffer(k720p5994, 5)),
    accepts("SoundBufferLongest", {"-audio-buffer-ms=200.0"}, withSoundBuffer(k720p5994, 200)),
    accepts("SoundBufferLaterWins", {"-audio-buffer-ms=40", "-mode=PAL", "-audio-buffer-ms=25"},
            withSoundBuffer(settings(bmdModePALp, 720, 576, 50, false), 25)),
    fails("SoundBufferTooShort", {"-audio-buffer-ms=4.9"},
          "Invalid sound buffer: -audio-buffer-ms=4.9"),
    fails("SoundBufferTooLong", {"-audio-buffer-ms=201"},
          "Invalid sound buffer: -audio-buffer-ms=201"),
    fails("SoundBufferEmpty", {"-audio-buffer-ms="}, "Invalid sound buffer: -audio-buffer-ms="),
    fails("SoundBufferWithUnit", {"-audio-buffer-ms=30ms"},
          "Invalid sound buffer: -audio-buffer-ms=30ms"),
    fails("SoundBufferNegative", {"-audio-buffer-ms=-30"},
          "Invalid sound buffer: -audio-buffer-ms=-30"),
    fails("SoundBufferExponent", {"-audio-buffer-ms=3e1"},
          "Invalid sound buffer: -audio-buffer-ms=3e1"),
    fails("SoundBufferTwoPoints", {"-audio-buffer-ms=3.0.1"},
          "Invalid sound buffer: -audio-buffer-ms=3.0.1"),
    fails("SoundBufferNotANumber", {"-audio-buffer-ms=nan"},
          "Invalid sound buffer: -audio-buffer-ms=nan"),
    fails("SoundBufferWithoutEquals", {"-audio-buffer-ms"}, "Unknown argument: -audio-buffer-ms"),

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

// A file that cannot be opened yields an empty string, because the stream iterator is then at its
// end from the start. A missing report therefore shows up in isLumoReport as a wrong beginning.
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
    // A report shorter than the head compares as different, and position 0 is valid even for an
    // empty string, so this needs no length check of its own.
    if (report.compare(0, head.size(), head) != 0) {
        return ::testing::AssertionFailure()
               << "report does not begin with \"" << head << "\": \"" << report << "\"";
    }
    size_t digitsEnd = head.size();
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    while (digitsEnd < report.size() &&
           std::isdigit(static_cast<unsigned char>(report[digitsEnd])) != 0) {
        ++digitsEnd;
    }
    // No digit at all leaves digitsEnd where it began. The second test refuses 0 as well as padded
    // numbers such as 012, and it reads the character only once at least one digit is known to be
    // there.
    if (digitsEnd == head.size() || report[head.size()] == '0') {
        return ::testing::AssertionFailure() << "no positive line number: \"" << report << "\"";
    }
    // Compares everything up to the end of the file, so a second report appended after the first
    // would fail as well.
    if (report.substr(digitsEnd) != tail) {
        return ::testing::AssertionFailure()
               << "after the line number: \"" << report.substr(digitsEnd) << "\", expected \""
               << tail << "\"";
    }
    return ::testing::AssertionSuccess();
}

// Holds no state; it exists so that the test below can take a Case as its parameter.
class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, ReadsArgumentsInTurn) {
    const Case& c = GetParam();
    // The program name fills index 0, which puts the row's own arguments at index 1 and up, as in
    // main.
    std::vector<const char*> argv{"lumo"};
    for (const std::string& argument : c.arguments) {
        // Stores borrowed pointers: the strings belong to the row, which outlives the call. No
        // null pointer closes the array, so argc is the only mark of its end.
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
        EXPECT_EQ(got.autoMode, c.expected->autoMode);
        EXPECT_EQ(got.soundBuffer.has_value(), c.expected->soundBuffer.has_value());
        // The line above has already reported a buffer present on one side only; this guard just
        // keeps both optionals from being read while empty.
        if (got.soundBuffer && c.expected->soundBuffer) {
            EXPECT_EQ(got.soundBuffer->fillFrames(), c.expected->soundBuffer->fillFrames());
        }
        // Keeps accepted rows out of the part below, which expects an exception.
        return;
    }

    lumo::test::ScratchDir scratch; // a working directory of its own: no stale or foreign report
    EXPECT_THROW(parseCommandLine(argc, argv.data()), RTAssertException);
    // The report has to be complete on disk by the time the exception is caught. Its check text is
    // the word false for each refused row, so the message alone tells the refusals apart.
    EXPECT_TRUE(isLumoReport(readWholeFile("error.log"), "false", c.failureMessage));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest wants these names unique and made of letters, digits and
                             // underscores only, which is why rows are called Mode720p60 and not
                             // after the argument itself.
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace lumo
