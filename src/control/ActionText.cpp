/*
 * Turns action texts such as resizeTo(720) into calls on an ActionTarget. Everything rests on one
 * table, kActions, whose rows hold a name, a matching rule, a help text and a function. runAction
 * finds the row, and the row's function reads its own arguments from the same text through
 * actionFloatArg or actionIntArg, both built on actionArg. The help functions read the same table,
 * so a new row reaches them too.
 */
#include "control/ActionText.h"

#include "base/RTAssert.h"
#include "control/ActionTarget.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace lumo {

// Compares name with the part of text before the first bracket, or with all of it when there is
// none. The match is exact, so a space before the bracket or a different case fails.
bool actionNameIs(const std::string& name, const std::string& text) {
    return text.compare(0, text.find('('), name) == 0;
}

// Cuts the text down from the left, one separator for each search. For argument 1 of
// "adjustPredicate(0.1,0.2)" the first cut leaves "0.1,0.2)", the second "0.2)", and the end is
// then trimmed to "0.2". A missing argument fails the check in the loop, and an empty one, as in
// "setAA()", the check after it.
std::string actionArg(const std::string& text, unsigned index) {
    std::string action = text;
    // index + 1 searches, counted so that no index overflows the count.
    for (unsigned search = 0;; ++search) {
        const std::size_t lpos = action.find_first_of("(,");
        RT_ASSERT("keys", lpos != std::string::npos, "lpos != action.npos",
                  "Invalid keybinding/autostart function call: " + action);
        action.erase(0, lpos + 1);
        if (search == index) {
            break;
        }
    }
    // A comma ends an argument as well as a bracket, so the first of two stops where the second
    // begins.
    const std::size_t rpos = action.find_first_of("),");
    RT_ASSERT("keys", rpos != std::string::npos && rpos > 0,
              "rpos != action.npos && rpos-lpos-1 > 0",
              "Invalid keybinding/autostart function call: " + action);
    action.resize(rpos);
    return action;
}

// Text that does not start with a number gives 0, as strtod does.
float actionFloatArg(const std::string& text, unsigned index) {
    const std::string argument = actionArg(text, index);
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // make a written "inf" look like an overflow.
    errno = 0;
    const double value = std::strtod(argument.c_str(), nullptr);
    if (std::isinf(value) && errno != ERANGE) {
        return static_cast<float>(value); // "inf" as written
    }
    // NaN has no place in an ordering, so it goes around the clamp and reaches the action as NaN.
    if (std::isnan(value)) {
        return static_cast<float>(value);
    }
    // Clamped while still a double, because converting a value beyond float's range is undefined:
    // "1e39" becomes FLT_MAX. "1e999", which strtod returns as infinity with ERANGE, ends here
    // too.
    return static_cast<float>(
        std::clamp(value, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

// Reads leading decimal digits and ignores the rest: "72.5" gives 72, and text without a number
// gives 0.
int actionIntArg(const std::string& text) {
    const std::string argument = actionArg(text, 0);
    // strtol saturates at the limits of long; the rest of the way to int is the clamp.
    const long value = std::strtol(argument.c_str(), nullptr, 10);
    // Matters where long is wider than int: there "3000000000" becomes 2147483647 instead of
    // wrapping.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

namespace {

struct Action {
    const char* name;
    bool call; // a call matches by actionNameIs, a plain action by the whole text
    // What it does, for the key table; "%s" stands for its first argument as written.
    const char* effect;
    // Gets the whole text, not the arguments, and picks out what it needs. As a plain function
    // pointer it takes only lambdas that capture nothing.
    void (*run)(const std::string& text, ActionTarget& target);
};

// In the order in which the names are tested; exit comes first.
constexpr std::size_t kExit = 0;
// The size must match the number of rows: a spare element would have a null name, which the
// searches would turn into a std::string. The exit row must stay at index kExit, since runAction
// recognises it by position. A row whose function reads an argument needs call set to true, or its
// text with brackets would never match.
const std::array<Action, 27> kActions = {{
    {"exit", false, "end Lumo (exit code 0, settings put back)",
     [](const std::string&, ActionTarget& t) { t.exit(); }},
    {"toggleFullscreen", false, "full screen over the primary monitor, or back to the window",
     [](const std::string&, ActionTarget& t) { t.toggleFullscreen(); }},
    {"toggleVSync", false, "wait for the display's retrace on buffer swaps, or not",
     [](const std::string&, ActionTarget& t) { t.toggleVSync(); }},
    {"toggleRGBRange", false, "treat the video as full-range or limited-range RGB",
     [](const std::string&, ActionTarget& t) { t.toggleRGBRange(); }},
    {"captureScreenshot", false, "save the processed frame as captures/<date_time>.png",
     [](const std::string&, ActionTarget& t) { t.captureScreenshot(); }},
    {"setDisplayHz", false, "switch the display to a multiple of the capture's refresh rate",
     [](const std::string&, ActionTarget& t) { t.setDisplayHz(); }},
    {"resizeTo", true, "a window %s lines high, at the frame's aspect",
     [](const std::string& a, ActionTarget& t) { t.resizeTo(actionIntArg(a)); }},
    {"switchAspect", false, "show the picture at 16:9 or 4:3",
     [](const std::string&, ActionTarget& t) { t.switchAspect(); }},
    {"toggleStatistics", false, "show or hide the statistics panels",
     [](const std::string&, ActionTarget& t) { t.toggleStatistics(); }},
    {"toggleLocalContrast", false, "local contrast enhancement on or off",
     [](const std::string&, ActionTarget& t) { t.toggleLocalContrast(); }},
    {"adjustLocalContrast", true, "local contrast strength by %s",
     [](const std::string& a, ActionTarget& t) { t.adjustLocalContrast(actionFloatArg(a, 0)); }},
    {"toggleGammaCorrection", false, "gamma correction on or off",
     [](const std::string&, ActionTarget& t) { t.toggleGammaCorrection(); }},
    {"adjustGamma", true, "gamma by %s",
     [](const std::string& a, ActionTarget& t) { t.adjustGamma(actionFloatArg(a, 0)); }},
    {"changeScaling", false, "the next scaling filter",
     [](const std::string&, ActionTarget& t) { t.changeScaling(); }},
    {"setScaling", true, "scaling filter %s",
     [](const std::string& a, ActionTarget& t) { t.setScaling(actionIntArg(a)); }},
    {"changeAA", false, "the next anti-aliasing mode",
     [](const std::string&, ActionTarget& t) { t.changeAA(); }},
    {"setAA", true, "anti-aliasing mode %s",
     [](const std::string& a, ActionTarget& t) { t.setAA(actionIntArg(a)); }},
    {"adjustPredicate", true, "the PXAA/TPXAA range: %s",
     [](const std::string& a, ActionTarget& t) {
         // Read in separate statements because C++ leaves the order in which a call's arguments
         // are evaluated open.
         const float first = actionFloatArg(a, 0); // argument 0 is read first
         const float second = actionFloatArg(a, 1);
         t.adjustPredicate(first, second);
     }},
    {"toggleOneToNScaling", true, "show the frame pixel for pixel, or fitted to the window",
     [](const std::string& a, ActionTarget& t) { t.toggleOneToNScaling(actionFloatArg(a, 0)); }},
    {"toggleSound", false, "mute or unmute",
     [](const std::string&, ActionTarget& t) { t.toggleSound(); }},
    {"toggleExpandStereo", false, "copy stereo to four channels, or not",
     [](const std::string&, ActionTarget& t) { t.toggleExpandStereo(); }},
    {"toggleDTSDecoding", false, "decode DTS found in the sound, or not",
     [](const std::string&, ActionTarget& t) { t.toggleDTSDecoding(); }},
    {"toggleDDDecoding", false, "decode Dolby Digital found in the sound, or not",
     [](const std::string&, ActionTarget& t) { t.toggleDDDecoding(); }},
    {"adjustVolume", true, "volume by %s",
     [](const std::string& a, ActionTarget& t) { t.adjustVolume(actionFloatArg(a, 0)); }},
    {"boostAudioLevels", true, "%s the gain factor (may clip)",
     [](const std::string& a, ActionTarget& t) { t.boostAudioLevels(actionIntArg(a)); }},
    {"setSoundBuffer", true, "hold %s ms of sound in the buffer",
     [](const std::string& a, ActionTarget& t) { t.setSoundBuffer(actionFloatArg(a, 0)); }},
    {"testAA", false, "save the frame once per anti-aliasing mode",
     [](const std::string&, ActionTarget& t) { t.testAA(); }},
}};

} // namespace

// Returns the effect with any "%s" still in it, for the caller to fill in; an unknown name gives
// an empty string. The arguments are not checked.
std::string actionEffectText(const std::string& text) {
    for (const Action& action : kActions) {
        if (actionNameIs(action.name, text)) {
            return action.effect;
        }
    }
    return {};
}

std::vector<std::string> actionNames() {
    std::vector<std::string> names;
    for (const Action& action : kActions) {
        names.emplace_back(action.name);
    }
    return names;
}

// Returns true only for exit, and only when the target's exit comes back. The first matching row
// wins.
bool runAction(const std::string& text, ActionTarget& target) {
    for (std::size_t i = 0; i < kActions.size(); ++i) {
        const Action& action = kActions[i];
        // A call's name without brackets still matches here and then fails in actionArg, whereas a
        // plain action followed by brackets does not match at all.
        if (action.call ? actionNameIs(action.name, text) : text == action.name) {
            action.run(text, target);
            return i == kExit;
        }
    }
    // An unknown name is only a warning and the program goes on; a malformed argument instead
    // raises a failed check out of run.
    warning("Unknown action: " + text);
    return false;
}

} // namespace lumo
