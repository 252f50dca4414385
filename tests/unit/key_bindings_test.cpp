// The key bindings against a recording action target: the line grammar of keys.ini and
// startup.ini, the key names, the call syntax and its failed checks, the argument numbers, the
// dispatch of all 27 actions, the key handler, and the end of everything after exit.
#include "base/DataFiles.h"
#include "base/RTAssert.h"
#include "control/ActionText.h"
#include "control/KeyBindings.h"
#include "fixtures/CapturedOutput.h"
#include "fixtures/RecordingActions.h"
#include "fixtures/ScratchDir.h"
#include "platform/window/Window.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo {
namespace {

using test::ActionCall;
using test::RecordingActions;
using test::stdoutOf;
using Bindings = std::map<int, std::string>;
using Calls = std::vector<ActionCall>;

// The same code the name table below expects for GLFW_KEY_F5: 257 + 5.
constexpr int kF5 = 262;

// Key bindings read from the two texts; calls_ holds what the startup commands ran.
struct Loaded {
    // Declared before bindings on purpose. Members are destroyed in reverse order, so the list the
    // recorder inside bindings writes to outlives that recorder.
    Calls calls;
    std::unique_ptr<KeyBindings> bindings;
    // Standard output of the construction alone; what a later onKey prints is not in it.
    std::string output;
};

// Builds the bindings from two strings instead of files. The result lives on the heap because the
// recorder keeps writing to loaded->calls after this function has returned, so that list must not
// move. Both streams end with the function, so the constructor has to read them to their end;
// onKey later works from the stored bindings.
std::unique_ptr<Loaded> load(const std::string& keys, const std::string& startup) {
    auto loaded = std::make_unique<Loaded>();
    std::istringstream keysIn(keys);
    std::istringstream startupIn(startup);
    loaded->output = stdoutOf([&] {
        loaded->bindings = std::make_unique<KeyBindings>(
            std::make_unique<RecordingActions>(loaded->calls), keysIn, startupIn);
    });
    return loaded;
}

// Each case feeds one text as keys.ini and one as startup.ini, then compares the bindings, the
// commands run and the exact output. A key binding needs two fields and a startup command one.
TEST(KeyBindings, LineGrammarOfBothFiles) {
    struct Case {
        const char* name;
        std::string keys;
        std::string startup;
        Bindings bindings;
        Calls calls;
        // The warnings quote the line with its comment cut off but its spaces kept, so trailing
        // and leading spaces matter in these strings.
        std::string output;
    };
    const Bindings f5 = {{kF5, "toggleVSync"}};
    // A run of spaces, tabs or = separates two fields, and a run at either end of a line makes an
    // empty field there. "toggleVSync = GLFW_KEY_F5 # comment" is cut at the #, keeps the space
    // before it, and so has three fields: malformed. A line of spaces is one run between two empty
    // fields: a valid binding of the empty action to code 0, but one field too many for a startup
    // command. Actions are not checked while loading, which is why "GLFW_KEY_F5 = toggleVSync" is
    // stored under 't' without a warning.
    const std::vector<Case> cases = {
        {"spaces around =", "toggleVSync = GLFW_KEY_F5\n", "", f5, {}, ""},
        {"no spaces", "toggleVSync=GLFW_KEY_F5\n", "", f5, {}, ""},
        {"space only", "toggleVSync GLFW_KEY_F5\n", "", f5, {}, ""},
        {"a run of delimiters", "toggleVSync==  GLFW_KEY_F5\n", "", f5, {}, ""},
        {"tab", "toggleVSync\tGLFW_KEY_F5\n", "", f5, {}, ""},
        {"last line without a line feed", "toggleVSync = GLFW_KEY_F5", "", f5, {}, ""},
        {"carriage return before the line feed", "toggleVSync = GLFW_KEY_F5\r\n", "", f5, {}, ""},
        {"comment right after the key", "toggleVSync = GLFW_KEY_F5# F5\n", "", f5, {}, ""},
        {"key first", "GLFW_KEY_F5 = toggleVSync\n", "", {{'t', "GLFW_KEY_F5"}}, {}, ""},
        {"F5 is the letter F", "toggleVSync = F5\n", "", {{'F', "toggleVSync"}}, {}, ""},
        {"lower-case letter", "toggleVSync = f\n", "", {{'f', "toggleVSync"}}, {}, ""},
        {"upper-case letter", "toggleVSync = F\n", "", {{'F', "toggleVSync"}}, {}, ""},
        {"space before a comment",
         "toggleVSync = GLFW_KEY_F5 # comment\n",
         "",
         {},
         {},
         "Warning: Malformed keybinding: toggleVSync = GLFW_KEY_F5 \n"},
        {"leading spaces",
         "   toggleVSync = GLFW_KEY_F5\n",
         "",
         {},
         {},
         "Warning: Malformed keybinding:    toggleVSync = GLFW_KEY_F5\n"},
        {"three fields",
         "toggleVSync = F = G\n",
         "",
         {},
         {},
         "Warning: Malformed keybinding: toggleVSync = F = G\n"},
        {"one field", "toggleVSync\n", "", {}, {}, "Warning: Malformed keybinding: toggleVSync\n"},
        {"space inside a call",
         "adjustPredicate(0.05, -0.05) = P\n",
         "adjustPredicate(0.05, -0.05)\n",
         {},
         {},
         "Warning: Malformed keybinding: adjustPredicate(0.05, -0.05) = P\n"
         "Warning: Malformed startup command: adjustPredicate(0.05, -0.05)\n"},
        {"a line of spaces",
         "   \n",
         "   \n",
         {{0, ""}},
         {},
         "Warning: Malformed startup command:    \n"},
        {"empty and comment-only lines", "\n# bindings\n#\n", "\n# commands\n", {}, {}, ""},
        {"the later binding wins",
         "toggleVSync = F\ntoggleRGBRange = F\n",
         "",
         {{'F', "toggleRGBRange"}},
         {},
         ""},
        {"one action on two keys",
         "toggleVSync = F\ntoggleVSync = GLFW_KEY_F5\n",
         "",
         {{'F', "toggleVSync"}, {kF5, "toggleVSync"}},
         {},
         ""},
        {"startup commands in order",
         "",
         "toggleVSync\nsetAA(2)\n# toggleRGBRange\n",
         {},
         {{"toggleVSync", {}}, {"setAA", {2}}},
         ""},
        {"startup command with leading space",
         "",
         " toggleVSync\n",
         {},
         {},
         "Warning: Malformed startup command:  toggleVSync\n"},
        {"startup command with a spaced comment",
         "",
         "toggleVSync # on\n",
         {},
         {},
         "Warning: Malformed startup command: toggleVSync \n"},
        {"startup command with a comment", "", "toggleVSync# on\n", {}, {{"toggleVSync", {}}}, ""},
        {"startup command with a carriage return",
         "",
         "toggleVSync\r\n",
         {},
         {{"toggleVSync", {}}},
         ""},
    };
    for (const Case& c : cases) {
        // The expectations below do not say which case they belong to; the trace adds its name to
        // a failure.
        SCOPED_TRACE(c.name);
        const auto loaded = load(c.keys, c.startup);
        EXPECT_EQ(loaded->bindings->bindings(), c.bindings);
        EXPECT_EQ(loaded->calls, c.calls);
        EXPECT_EQ(loaded->output, c.output);
    }
}

TEST(KeyBindings, EveryKeyNameAndTheFirstByteRule) {
    // Names that must match as a whole. The function keys and the keypad digits are added by the
    // loops below, since their codes are consecutive.
    std::vector<std::pair<std::string, int>> names = {
        {"GLFW_KEY_SPACE", 32},        {"GLFW_KEY_ESC", 257},         {"GLFW_KEY_UP", 283},
        {"GLFW_KEY_DOWN", 284},        {"GLFW_KEY_LEFT", 285},        {"GLFW_KEY_RIGHT", 286},
        {"GLFW_KEY_LSHIFT", 287},      {"GLFW_KEY_RSHIFT", 288},      {"GLFW_KEY_LCTRL", 289},
        {"GLFW_KEY_RCTRL", 290},       {"GLFW_KEY_LALT", 291},        {"GLFW_KEY_RALT", 292},
        {"GLFW_KEY_TAB", 293},         {"GLFW_KEY_ENTER", 294},       {"GLFW_KEY_BACKSPACE", 295},
        {"GLFW_KEY_INSERT", 296},      {"GLFW_KEY_DEL", 297},         {"GLFW_KEY_PAGEUP", 298},
        {"GLFW_KEY_PAGEDOWN", 299},    {"GLFW_KEY_HOME", 300},        {"GLFW_KEY_END", 301},
        {"GLFW_KEY_KP_DIVIDE", 312},   {"GLFW_KEY_KP_MULTIPLY", 313}, {"GLFW_KEY_KP_SUBTRACT", 314},
        {"GLFW_KEY_KP_ADD", 315},      {"GLFW_KEY_KP_DECIMAL", 316},  {"GLFW_KEY_KP_EQUAL", 317},
        {"GLFW_KEY_KP_ENTER", 318},    {"GLFW_KEY_KP_NUM_LOCK", 319}, {"GLFW_KEY_CAPS_LOCK", 320},
        {"GLFW_KEY_SCROLL_LOCK", 321}, {"GLFW_KEY_PAUSE", 322},       {"GLFW_KEY_LSUPER", 323},
        {"GLFW_KEY_RSUPER", 324},      {"GLFW_KEY_MENU", 325},
    };
    // F1 is 258 and F15 is 272. The next named code is 283, GLFW_KEY_UP, so the numbers between
    // them belong to no name here.
    for (int n = 1; n <= 15; ++n) {
        names.emplace_back("GLFW_KEY_F" + std::to_string(n), 257 + n);
    }
    // KP_0 is 302 and KP_9 is 311, directly below KP_DIVIDE at 312.
    for (int n = 0; n <= 9; ++n) {
        names.emplace_back("GLFW_KEY_KP_" + std::to_string(n), 302 + n);
    }
    // Not in the table: the first byte decides.
    const std::vector<std::pair<std::string, int>> firstByte = {
        {"F", 70},
        {"1", 49},
        {",", 44},
        {"F5", 70},
        {"GLFW_KEY_F16", 'G'},    // no function key above F15 has a name
        {"GLFW_KEY_ESCAPE", 'G'}, // whole names only
        {"glfw_key_esc", 'g'},    // case-sensitive
        {"\x80", -128},
        {"\xff", -1},
        {"", 0},
    };
    // One loop checks both kinds. A name outside the table gives its first byte as a signed char:
    // "F5" gives 'F', 70, and "\x80" gives -128 rather than 128. The empty name gives 0.
    names.insert(names.end(), firstByte.begin(), firstByte.end());
    for (const auto& [name, code] : names) {
        EXPECT_EQ(keyCodeFromName(name), code) << name;
    }
    // The names reach the window layer's codes.
    EXPECT_EQ(keyCodeFromName("GLFW_KEY_F12"), window::kKeyF1 + 11);
    // Ties the literal numbers above to the window layer's constants at a second point. For F12
    // the sum is 257 + 12 = 269, which makes kKeyF1 258.
    EXPECT_EQ(keyCodeFromName("GLFW_KEY_MENU"), window::kKeyMenu);
}

// An argument is found by skipping past index + 1 opening characters and then reading up to the
// next ',' or ')'. For index 1 of "adjustPredicate(0.05,-0.05)" the '(' leaves "0.05,-0.05)", the
// ',' leaves "-0.05)", and the ')' ends the argument at "-0.05". A '(' does not end an argument,
// so "setAA(1(2)" gives "1(2".
TEST(KeyBindings, CallArguments) {
    struct Case {
        std::string text;
        unsigned index;
        std::string argument;
    };
    const std::vector<Case> cases = {
        {"adjustPredicate(0.05,-0.05)", 0, "0.05"},
        {"adjustPredicate(0.05,-0.05)", 1, "-0.05"},
        {"setAA(1(2)", 0, "1(2"},
        {"resizeTo(720.9)", 0, "720.9"},
        {"setAA(1,2,3)", 0, "1"}, // extra arguments are ignored
        {"setAA(1,2,3)", 2, "3"}, //
        {"setAA(7))", 0, "7"},
        {"x,y)", 0, "y"}, // a ',' opens as well as a '('
    };
    for (const Case& c : cases) {
        EXPECT_EQ(actionArg(c.text, c.index), c.argument) << c.text << " " << c.index;
    }
    // The name is compared with the text up to the '(' or, without one, with the whole text. It
    // has to be equal in full and in case: neither a longer name such as resizeTo2 nor a shorter
    // one such as resize matches.
    EXPECT_TRUE(actionNameIs("resizeTo", "resizeTo(720)"));
    EXPECT_TRUE(actionNameIs("resizeTo", "resizeTo"));
    EXPECT_FALSE(actionNameIs("resizeTo", "resizeTo2(720)"));
    EXPECT_FALSE(actionNameIs("resizeTo", "resize"));
    EXPECT_FALSE(actionNameIs("resizeTo", "ResizeTo(720)"));
}

// An invalid call is a failed check of module "keys" whose message ends with the text that
// was left to search.
TEST(KeyBindings, InvalidCallsFailTheCheck) {
    // The check is the failed condition as the report quotes it, and rest is what remained of the
    // text when the search gave up.
    struct Case {
        std::string text;
        unsigned index;
        std::string check;
        std::string rest;
    };
    // These two must equal the conditions in the checked code character for character, spacing
    // included. Renaming a variable there changes the report and makes this test fail.
    const std::string noOpening = "lpos != action.npos";
    // Covers two failures: no ',' or ')' follows the opening, as in "setAA(1", or one follows at
    // once and the argument is empty, as in "setAA()" and "setAA(,1)".
    const std::string noEnd = "rpos != action.npos && rpos-lpos-1 > 0";
    // The rest shows how far the search came. For index 1 of "adjustPredicate(0.05)" the '(' is
    // passed, and "0.05)" holds no second opening, so the opening check fails with that remainder.
    // With 4294967295 a 32-bit index + 1 would wrap to 0 and skip nothing; the expected report
    // shows that the first '(' was still passed.
    const std::vector<Case> cases = {
        {"setAA()", 0, noEnd, ")"},
        {"setAA", 0, noOpening, "setAA"},
        {"adjustPredicate(0.05)", 1, noOpening, "0.05)"},
        {"setAA(1", 0, noEnd, "1"},
        {"setAA(,1)", 0, noEnd, ",1)"},
        {"setAA(", 0, noEnd, ""},
        {"setAA(1)", 4294967295u, noOpening, "1)"}, // the largest index ends like any other
    };
    // The failed checks write error.log, which is read back below by its bare name. The scratch
    // directory keeps it out of the directory the tests were started from.
    const test::ScratchDir scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Keeps the report off the test's own output. GoogleTest allows one stderr capture at a
        // time, so it has to be fetched below before the next case starts another.
        testing::internal::CaptureStderr();
        EXPECT_THROW(actionArg(c.text, c.index), RTAssertException);
        testing::internal::GetCapturedStderr();
        const std::string report = test::slurp("error.log");
        // Only the start and the end are compared, because the line number between them changes
        // whenever the checked source is edited.
        EXPECT_THAT(report, testing::StartsWith("Runtime assertion failed in keys on line "));
        EXPECT_THAT(report, testing::EndsWith("\n# Check: " + c.check +
                                              "\n# Message: Invalid keybinding/autostart "
                                              "function call: " +
                                              c.rest + "\n"));
    }
}

// atoi and atof for every valid number; saturation where they would be undefined.
TEST(KeyBindings, ArgumentNumbers) {
    // Reading stops at the first character that does not fit: "720.9" gives 720, "0x10" gives 0
    // and "x" gives 0. The last value is too large even for 64 bits, so saturating only when
    // narrowing from a 64-bit number would not be enough.
    const std::vector<std::pair<std::string, int>> ints = {
        {"resizeTo(720.9)", 720},
        {"setAA(x)", 0},
        {"setAA(-3)", -3},
        {"setAA(+7)", 7},
        {"setAA(12abc)", 12},
        {"setAA(0x10)", 0},
        {"setAA(2147483647)", INT_MAX},
        {"setAA(-2147483648)", INT_MIN},
        {"setAA(2147483648)", INT_MAX},
        {"setAA(4294967298)", INT_MAX}, // wrapping would make it a valid mode, 2
        {"setAA(-99999999999999999999999)", INT_MIN},
    };
    for (const auto& [text, value] : ints) {
        EXPECT_EQ(actionIntArg(text), value) << text;
    }
    // Unlike the integers, these accept hexadecimal: 0x1p3 is 1 * 2^3 = 8. There are two ways to
    // be too large. 1e39 fits a double but not a float, whose largest value is about 3.4e38, while
    // 1e999 overflows the double as well. Both become FLT_MAX, yet a written "inf" stays infinite,
    // so an overflow has to be told apart from an infinity in the text.
    const std::vector<std::pair<std::string, float>> floats = {
        {"adjustVolume(-0.1)", -0.1f},
        {"adjustVolume(.5)", 0.5f},
        {"adjustVolume(1e-3)", 0.001f},
        {"adjustVolume(0x1p3)", 8.0f},
        {"adjustVolume(abc)", 0.0f},
        {"adjustVolume(2.5volts)", 2.5f},
        {"adjustVolume(1e-60)", 0.0f},
        {"adjustVolume(1e39)", FLT_MAX},
        {"adjustVolume(-1e39)", -FLT_MAX},
        {"adjustVolume(1e999)", FLT_MAX},
        {"adjustVolume(-1e999)", -FLT_MAX},
        {"adjustVolume(inf)", INFINITY},
        {"adjustVolume(-infinity)", -INFINITY},
    };
    for (const auto& [text, value] : floats) {
        EXPECT_EQ(actionFloatArg(text, 0), value) << text;
    }
    // Kept out of the table because a NaN is not equal to itself, so EXPECT_EQ would fail even on
    // the right result.
    EXPECT_TRUE(std::isnan(actionFloatArg("adjustVolume(nan)", 0)));
}

TEST(KeyBindings, EachActionReachesItsOperation) {
    // Thirty rows for the 27 actions, since setAA has three and setSoundBuffer two. Fractions
    // without an exact binary form carry an f, as 0.1f, because the argument has passed through a
    // float and widening it does not give the double 0.1. Values such as 22.5 and -0.25 are exact
    // either way.
    const std::vector<std::pair<std::string, ActionCall>> actions = {
        {"exit", {"exit", {}}},
        {"toggleFullscreen", {"toggleFullscreen", {}}},
        {"toggleVSync", {"toggleVSync", {}}},
        {"toggleRGBRange", {"toggleRGBRange", {}}},
        {"captureScreenshot", {"captureScreenshot", {}}},
        {"setDisplayHz", {"setDisplayHz", {}}},
        {"resizeTo(720.9)", {"resizeTo", {720}}},
        {"switchAspect", {"switchAspect", {}}},
        {"toggleStatistics", {"toggleStatistics", {}}},
        {"toggleLocalContrast", {"toggleLocalContrast", {}}},
        {"adjustLocalContrast(-0.25)", {"adjustLocalContrast", {-0.25}}},
        {"toggleGammaCorrection", {"toggleGammaCorrection", {}}},
        {"adjustGamma(0.1)", {"adjustGamma", {0.1f}}},
        {"changeScaling", {"changeScaling", {}}},
        {"setScaling(3)", {"setScaling", {3}}},
        {"changeAA", {"changeAA", {}}},
        {"setAA(2)", {"setAA", {2}}},
        {"setAA(7)", {"setAA", {7}}}, // passed on; the manager reports it
        {"setAA(x)", {"setAA", {0}}},
        {"adjustPredicate(0.01,0.02)", {"adjustPredicate", {0.01f, 0.02f}}},
        {"toggleOneToNScaling(1.5)", {"toggleOneToNScaling", {1.5}}},
        {"toggleSound", {"toggleSound", {}}},
        {"toggleExpandStereo", {"toggleExpandStereo", {}}},
        {"toggleDTSDecoding", {"toggleDTSDecoding", {}}},
        {"toggleDDDecoding", {"toggleDDDecoding", {}}},
        {"adjustVolume(-0.1)", {"adjustVolume", {-0.1f}}},
        {"boostAudioLevels(-2)", {"boostAudioLevels", {-2}}},
        {"setSoundBuffer(22.5)", {"setSoundBuffer", {22.5}}},
        {"setSoundBuffer(1000)", {"setSoundBuffer", {1000}}}, // passed on; refused there
        {"testAA", {"testAA", {}}},
    };
    for (const auto& [action, call] : actions) {
        const std::string& text = action; // a lambda below takes it
        Calls calls;
        RecordingActions target(calls);
        bool exited = false;
        // Empty output means that the action was recognised: an unknown one would have printed a
        // warning.
        EXPECT_EQ(stdoutOf([&] { exited = runAction(text, target); }), "") << text;
        // Compared as a whole list, so an action that reached a second operation, or ran its own
        // twice, fails too.
        EXPECT_EQ(calls, Calls{call}) << text;
        // The return value says whether the action was the exit; it must be false for each of the
        // others.
        EXPECT_EQ(exited, text == "exit") << text;
    }
}

TEST(KeyBindings, UnknownActionsOnlyWarn) {
    // Actions without arguments must match the whole text, so "toggleVSync()" and "exit()" are
    // unknown although their names are right. Actions with arguments are matched up to the '(',
    // which leaves "resizeTo2(720)" and "setAA2" unknown. The empty text is what a line of spaces
    // in keys.ini binds.
    for (const std::string text : {"toggleVSync()", "ToggleVSync", "", "exit()", "resizeTo2(720)",
                                   "toggleVSync(1)", "setAA2", "toggleVSync\n"}) {
        Calls calls;
        RecordingActions target(calls);
        EXPECT_EQ(stdoutOf([&] { runAction(text, target); }),
                  "Warning: Unknown action: " + text + "\n");
        EXPECT_TRUE(calls.empty()) << text;
    }
}

// The arguments are read before the operation: an invalid call runs nothing.
TEST(KeyBindings, InvalidCallRunsNothing) {
    const test::ScratchDir scratch;
    // These names are known, so the call gets as far as reading its arguments and fails there
    // instead of warning. In "adjustPredicate(0.05)" the first argument is valid and only the
    // second is missing: both have to be read before the operation is called.
    for (const std::string text : {"setAA()", "setAA", "adjustPredicate(0.05)", "resizeTo"}) {
        Calls calls;
        RecordingActions target(calls);
        testing::internal::CaptureStderr();
        EXPECT_THROW(runAction(text, target), RTAssertException) << text;
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(calls.empty()) << text;
    }
}

TEST(KeyBindings, ReleasesRunTheBoundActionOncePressesNothing) {
    // The startup text is empty, so whatever is recorded comes from onKey. The last line binds the
    // character '1', code 49, not a key of the name table.
    auto loaded = load("toggleVSync = F\ntoggleVSync = GLFW_KEY_F5\nsetAA(1) = 1\n", "");
    KeyBindings& keys = *loaded->bindings;
    keys.onKey('F', window::kPress);
    keys.onKey(kF5, window::kPress);
    keys.onKey('G', window::kRelease); // unbound
    keys.onKey('f', window::kRelease); // no key produces it; unbound too
    // Checked before the first bound release. Afterwards a call made by a press could not be told
    // from one made by a release.
    EXPECT_TRUE(loaded->calls.empty());
    keys.onKey('F', window::kRelease);
    keys.onKey(kF5, window::kRelease);
    keys.onKey('F', window::kPress);
    keys.onKey('F', window::kRelease);
    keys.onKey('1', window::kRelease);
    // Three toggles, from F, F5 and F again, then setAA. Two keys bound to one action work
    // independently, and the second press of F adds nothing.
    EXPECT_EQ(
        loaded->calls,
        (Calls{{"toggleVSync", {}}, {"toggleVSync", {}}, {"toggleVSync", {}}, {"setAA", {1}}}));
}

// Where the exit path returns (no handler installed), nothing runs after exit all the same.
TEST(KeyBindings, NothingRunsAfterExit) {
    // The lines after exit test two things: toggleRGBRange would be recorded if it ran, and bogus
    // would print a warning if it were even looked up.
    auto loaded = load("toggleVSync = F\n", "toggleVSync\nexit\ntoggleRGBRange\nbogus\n");
    EXPECT_EQ(loaded->calls, (Calls{{"toggleVSync", {}}, {"exit", {}}}));
    EXPECT_EQ(loaded->output, ""); // not even the warning of the last line
    EXPECT_TRUE(loaded->bindings->exited());
    // F is bound, so without the check for exit this release would add a third call.
    loaded->bindings->onKey('F', window::kRelease);
    EXPECT_EQ(loaded->calls.size(), 2u);
}

// keys.ini: the user's in the working directory, else the shipped one found beside the
// program; startup.ini: the working directory only. Missing files are empty, silently; files
// that cannot be read are warnings.
TEST(KeyBindings, WhereTheFilesAreFound) {
    // Stands for the user's directory: the bare names keys.ini and startup.ini below are resolved
    // in it, while the shipped files lie beside the test program.
    const test::ScratchDir scratch;
    Calls calls;
    const std::string output = stdoutOf([&] {
        // This constructor looks for the files itself, unlike the one load() uses. No keys.ini may
        // lie beside the program at this point, which is why the end of the test removes what it
        // writes there.
        KeyBindings keys(std::make_unique<RecordingActions>(calls));
        EXPECT_TRUE(keys.bindings().empty());
    });
    EXPECT_EQ(output, "");
    EXPECT_TRUE(calls.empty());

    // On Linux this link leads to the running executable whatever the working directory is.
    const std::filesystem::path beside =
        std::filesystem::read_symlink("/proc/self/exe").parent_path();
    test::writeBytes(beside / "keys.ini", "toggleVSync = V\n");
    // Must never be run. It stays in place until the end of the test, so the cases below would
    // also show a toggleVSync call if it were read.
    test::writeBytes(beside / "startup.ini", "toggleVSync\n");
    {
        KeyBindings keys(std::make_unique<RecordingActions>(calls));
        EXPECT_EQ(keys.bindings(), (Bindings{{'V', "toggleVSync"}}));
        EXPECT_TRUE(calls.empty());
    }
    test::writeBytes("keys.ini", "toggleRGBRange = R\n");
    test::writeBytes("startup.ini", "switchAspect\n");
    {
        KeyBindings keys(std::make_unique<RecordingActions>(calls));
        // The user's file replaces the shipped one as a whole: V, bound only there, is gone.
        EXPECT_EQ(keys.bindings(), (Bindings{{'R', "toggleRGBRange"}}));
        EXPECT_EQ(calls, (Calls{{"switchAspect", {}}}));
    }

    // A file that is there but cannot be read is named with its cause; in place of the user's
    // keys.ini the shipped one is used, in place of startup.ini nothing runs. (One test with
    // the part above: both own the files beside the test program.)
    enum class Kind { Absent, Text, Directory, Fifo, Unreadable };
    // The kinds keys and startup are for the files in the working directory, shipped for the
    // keys.ini beside the program. The rest is what the constructor must then produce.
    struct Case {
        const char* what;
        Kind keys;
        Kind startup;
        Kind shipped;
        Bindings bindings;
        Calls calls;
        std::string output;
    };
    const std::string shippedPath = (beside / "keys.ini").string();
    const Bindings shippedKeys = {{'V', "toggleVSync"}};
    const Calls startupCalls = {{"switchAspect", {}}};
    // A shipped file is only looked at when the user's is absent or cannot be read, so with two
    // directories the user's file is reported first. The FIFO cases also guard against a hang: a
    // plain open for reading waits until a writer appears, and none ever does here.
    const std::vector<Case> cases = {
        {"keys.ini a directory", Kind::Directory, Kind::Text, Kind::Text, shippedKeys, startupCalls,
         "Warning: Could not read keys.ini (Is a directory); using the shipped " + shippedPath +
             ".\n"},
        {"keys.ini a FIFO",
         Kind::Fifo,
         Kind::Absent,
         Kind::Text,
         shippedKeys,
         {},
         "Warning: Could not read keys.ini (not a regular file); using the shipped " + shippedPath +
             ".\n"},
        {"keys.ini unreadable",
         Kind::Unreadable,
         Kind::Absent,
         Kind::Text,
         shippedKeys,
         {},
         "Warning: Could not read keys.ini (Permission denied); using the shipped " + shippedPath +
             ".\n"},
        {"keys.ini and the shipped one directories",
         Kind::Directory,
         Kind::Absent,
         Kind::Directory,
         {},
         {},
         "Warning: Could not read keys.ini (Is a directory); no key is bound.\n"
         "Warning: Could not read " +
             shippedPath + " (Is a directory).\n"},
        {"the shipped keys.ini a directory",
         Kind::Absent,
         Kind::Absent,
         Kind::Directory,
         {},
         {},
         "Warning: Could not read " + shippedPath + " (Is a directory).\n"},
        {"startup.ini a directory",
         Kind::Text,
         Kind::Directory,
         Kind::Text,
         {{'R', "toggleRGBRange"}},
         {},
         "Warning: Could not read startup.ini (Is a directory); no startup command is run.\n"},
        {"startup.ini a FIFO",
         Kind::Absent,
         Kind::Fifo,
         Kind::Text,
         shippedKeys,
         {},
         "Warning: Could not read startup.ini (not a regular file); no startup command is "
         "run.\n"},
        {"startup.ini unreadable",
         Kind::Absent,
         Kind::Unreadable,
         Kind::Text,
         shippedKeys,
         {},
         "Warning: Could not read startup.ini (Permission denied); no startup command is "
         "run.\n"},
    };
    // Puts one path into the wanted state whatever the previous case left there. remove_all copes
    // with a directory and a FIFO, and also with a file without permissions, because deleting
    // depends on the rights of the directory that holds it.
    const auto place = [](const std::filesystem::path& path, Kind kind, const std::string& text) {
        std::filesystem::remove_all(path);
        switch (kind) {
        case Kind::Absent:
            break;
        case Kind::Text:
            test::writeBytes(path, text);
            break;
        case Kind::Directory:
            std::filesystem::create_directory(path);
            break;
        case Kind::Fifo:
            // ASSERT_EQ leaves only this lambda, not the test, so the cleanup at the end is still
            // reached if mkfifo fails.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Kind::Unreadable:
            // Written first and locked afterwards; a file without permissions could not be opened
            // for writing.
            test::writeBytes(path, text);
            std::filesystem::permissions(path, std::filesystem::perms::none);
            break;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.keys == Kind::Unreadable || c.startup == Kind::Unreadable) && ::geteuid() == 0) {
            std::cout << "[ SKIPPED  ] " << c.what << ": run as root, who reads any file\n";
            // GTEST_SKIP would return from the whole test, dropping the remaining cases and the
            // cleanup beside the program.
            continue;
        }
        // Each file has contents of its own, so the result shows which one was read: R comes from
        // the user's keys.ini, V from the shipped one.
        place("keys.ini", c.keys, "toggleRGBRange = R\n");
        place("startup.ini", c.startup, "switchAspect\n");
        place(beside / "keys.ini", c.shipped, "toggleVSync = V\n");
        Calls ran;
        const std::string output = stdoutOf([&] {
            KeyBindings keys(std::make_unique<RecordingActions>(ran));
            EXPECT_EQ(keys.bindings(), c.bindings);
        });
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(ran, c.calls);
    }
    // These two lie outside the scratch directory, so they have to be removed by hand. If they
    // stayed, the next run would find a shipped keys.ini where its first check expects no
    // bindings. remove_all is used for keys.ini because a case may have made it a directory.
    std::filesystem::remove_all(beside / "keys.ini");
    std::filesystem::remove(beside / "startup.ini");
}

} // namespace
} // namespace lumo
