/*
 * Turns the text of a keys.ini into rows of keys, action and effect, and such rows into aligned
 * lines. keyTable splits lines and finds key codes with the same functions as KeyBindings, keeps
 * the last binding of each code, and then groups the survivors by action text. Each new row gets
 * its effect from actionEffect, which puts a readable argument into the phrase from
 * actionEffectText. keyTableText needs only the finished rows.
 */
#include "control/KeyTable.h"

#include "base/stuff.h"
#include "control/ActionText.h"
#include "control/KeyBindings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string_view>

namespace lumo {
namespace {

// The position in each list is the mode number written in the call, so the order matters: setAA(1)
// is shown as "1 (FXAA)".
constexpr std::array<std::string_view, 5> kAAModes = {"none", "FXAA", "PXAA", "TPXAA", "SMAA"};
constexpr std::array<std::string_view, 4> kScalings = {"bilinear", "nearest neighbour", "Lanczos",
                                                       "adaptive Lanczos"};

// Everything between the call's parentheses, as written ("0.01,0").
std::string callArguments(const std::string& text) {
    // First '(' to last ')', so "adjustPredicate(0.05,-0.05)" gives "0.05,-0.05" with its comma
    // kept.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    // A bare action name ends here with an empty result. With ')' before '(' the unsigned length
    // below would wrap around.
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return {};
    }
    return text.substr(open + 1, close - open - 1);
}

// An argument as a user reads it: a volume or strength step with its sign, a numbered mode
// by its name.
std::string readableArgument(std::string_view name, const std::string& arguments) {
    const auto named = [&](auto& names) -> std::string {
        char* end = nullptr;
        const long index = std::strtol(arguments.c_str(), &end, 10);
        // When no digits are read, strtol gives 0 and leaves end at the start; without that test
        // such text would be labelled as mode 0. A number outside the list, such as 7, is shown
        // without a name.
        if (end != arguments.c_str() && index >= 0 &&
            static_cast<std::size_t>(index) < names.size()) {
            return arguments + " (" + std::string(names[static_cast<std::size_t>(index)]) + ")";
        }
        return arguments;
    };
    if (name == "setAA") {
        return named(kAAModes);
    }
    if (name == "setScaling") {
        return named(kScalings);
    }
    if (name == "adjustPredicate") {
        // Two steps: the range's upper end, then its lower end.
        const std::size_t comma = arguments.find(',');
        // strtod stops at the comma, so the whole list can be passed to read its first number.
        const double upper = std::strtod(arguments.c_str(), nullptr);
        const double lower =
            comma == std::string::npos ? 0.0 : std::strtod(arguments.c_str() + comma + 1, nullptr);
        std::string text;
        // A step of zero is left out: "0.01,0" gives "upper end +0.01", "0.05,-0.05" gives both
        // ends, and "0,0" gives "unchanged".
        if (upper != 0.0) {
            text = formatString("upper end %+g", upper);
        }
        if (lower != 0.0) {
            text += (text.empty() ? "" : ", ") + formatString("lower end %+g", lower);
        }
        return text.empty() ? "unchanged" : text;
    }
    if (name == "boostAudioLevels") {
        return std::strtol(arguments.c_str(), nullptr, 10) < 0 ? "lower" : "raise";
    }
    if (name == "adjustVolume") {
        // The step is a fraction of full volume, so 0.05 is shown as "+5 %".
        const double step = std::strtod(arguments.c_str(), nullptr) * 100.0;
        return formatString("%+g %%", step);
    }
    if ((name == "adjustLocalContrast" || name == "adjustGamma") && !arguments.empty() &&
        arguments[0] != '-') {
        return "+" + arguments;
    }
    return arguments;
}

// Looked up by the whole word after the GLFW_KEY_ prefix; a word not listed falls through to the
// general rules in keyDisplayName.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kKeyWords = {{
    {"ESC", "Escape"},
    {"PAGEUP", "Page Up"},
    {"PAGEDOWN", "Page Down"},
    {"UP", "Up"},
    {"DOWN", "Down"},
    {"LEFT", "Left"},
    {"RIGHT", "Right"},
    {"SPACE", "Space"},
    {"DEL", "Delete"},
    {"KP_ADD", "keypad +"},
    {"KP_SUBTRACT", "keypad -"},
    {"KP_MULTIPLY", "keypad *"},
    {"KP_DIVIDE", "keypad /"},
    {"KP_DECIMAL", "keypad ."},
    {"KP_EQUAL", "keypad ="},
    {"KP_ENTER", "keypad Enter"},
}};

} // namespace

std::string keyDisplayName(const std::string& iniName) {
    constexpr std::string_view kPrefix = "GLFW_KEY_";
    // The bare prefix also counts as a character key, so the word below has at least one
    // character, which word[0] and begin() + 1 rely on.
    if (iniName.size() <= kPrefix.size() || iniName.compare(0, kPrefix.size(), kPrefix) != 0) {
        return iniName.substr(0, 1); // a character key: its first byte is the key
    }
    const std::string word = iniName.substr(kPrefix.size());
    for (const auto& [ini, shown] : kKeyWords) {
        if (word == ini) {
            return std::string(shown);
        }
    }
    if (word.size() == 4 && word.compare(0, 3, "KP_") == 0) {
        return "keypad " + word.substr(3);
    }
    if (word[0] == 'F' && word.size() <= 3) {
        return word; // F1 to F15
    }
    // Other names (TAB, ENTER, LSHIFT, ...): the word in title case.
    std::string shown = word;
    // The first letter stays as it is: LSHIFT becomes "Lshift". The lambda takes unsigned char
    // because tolower is undefined for negative values other than EOF.
    std::transform(shown.begin() + 1, shown.end(), shown.begin() + 1,
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return shown;
}

std::string actionEffect(const std::string& actionText) {
    std::string text = actionEffectText(actionText);
    if (const std::size_t at = text.find("%s"); at != std::string::npos) {
        const std::string name = actionText.substr(0, actionText.find('('));
        // Passes the whole argument list, not just the first argument, so that both steps of
        // adjustPredicate can be shown. "setAA(1)" turns "anti-aliasing mode %s" into
        // "anti-aliasing mode 1 (FXAA)".
        text.replace(at, 2, readableArgument(name, callArguments(actionText)));
    }
    return text;
}

std::vector<KeyTableRow> keyTable(std::istream& keysIni) {
    // Each key's binding in force and the line that made it.
    struct Binding {
        std::string action;
        std::string keyName;
        int line = 0;
    };
    // Keyed by code rather than name, because two names can mean one key: "F" and "Foo" both give
    // 70.
    std::map<int, Binding> bindings;
    std::string line;
    for (int number = 0; std::getline(keysIni, line); ++number) {
        const std::string cut = line.substr(0, line.find('#'));
        const std::vector<std::string> fields = splitFields(cut);
        if (cut.empty() || fields.size() != 2) {
            continue;
        }
        std::string key = fields[1];
        // The carriage return is no field separator, so it would stay on the key name.
        // "GLFW_KEY_F1" with it attached would match no known name and bind code 71, its first
        // byte 'G'.
        if (!key.empty() && key.back() == '\r') {
            key.pop_back();
        }
        // Replaces the line number too, so a key bound again takes the place of its later line.
        bindings[keyCodeFromName(key)] = {fields[0], key, number};
    }
    std::vector<Binding> inForce;
    for (auto& [code, binding] : bindings) {
        inForce.push_back(std::move(binding));
    }
    // The map yields bindings by key code; this restores file order. A line makes at most one
    // binding, so no two numbers are equal and the unstable sort is enough.
    std::sort(inForce.begin(), inForce.end(),
              [](const Binding& a, const Binding& b) { return a.line < b.line; });
    std::vector<KeyTableRow> rows;
    for (const Binding& binding : inForce) {
        // Compares the exact text, so setAA(1) and setAA(2) get separate rows.
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const KeyTableRow& r) {
            return r.action == binding.action;
        });
        const std::string shown = keyDisplayName(binding.keyName);
        if (row != rows.end()) {
            row->keys += ", " + shown;
        } else {
            rows.push_back({shown, binding.action, actionEffect(binding.action)});
        }
    }
    return rows;
}

// The first pass measures the widest keys and action, in bytes, and the second pads to them. The
// indent must not be negative, since it is cast to an unsigned size.
std::string keyTableText(const std::vector<KeyTableRow>& rows, int indent) {
    std::size_t keysWidth = 0;
    std::size_t actionWidth = 0;
    for (const KeyTableRow& row : rows) {
        keysWidth = std::max(keysWidth, row.keys.size());
        actionWidth = std::max(actionWidth, row.action.size());
    }
    std::string text;
    for (const KeyTableRow& row : rows) {
        std::string line(static_cast<std::size_t>(indent), ' ');
        line += row.keys;
        // With an indent of 2 and a widest keys text of 9, each action starts after 13 characters.
        line.resize(static_cast<std::size_t>(indent) + keysWidth + 2, ' ');
        line += row.action;
        line.resize(line.size() + actionWidth + 2 - row.action.size(), ' ');
        line += row.effect;
        text += line + "\n";
    }
    return text;
}

} // namespace lumo
