// The key map as people read it: the names keys are shown by, the table a keys.ini makes, and
// the shipped map as the README, the usage text and keys.ini itself state it.
#include "app/CommandLine.h"
#include "control/ActionText.h"
#include "control/KeyTable.h"
#include "fixtures/ScratchDir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <utility>

namespace lumo {
namespace {

using KeysAndAction = std::pair<std::string, std::string>;

// The whole stream is copied in one go. A file that can't be opened gives an empty string and no
// error, so callers notice it only by what they find missing in the text.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Drops the effect column and keeps the row order, so comparing two results also compares how the
// keys are grouped and sorted.
std::vector<KeysAndAction> keysAndActions(const std::vector<KeyTableRow>& rows) {
    std::vector<KeysAndAction> pairs;
    for (const KeyTableRow& row : rows) {
        pairs.emplace_back(row.keys, row.action);
    }
    return pairs;
}

// Strips spaces only, not tabs. A blank cell finds no first character, and testing for that keeps
// substr from throwing on npos.
std::string trimmedCell(const std::string& cell) {
    const std::size_t first = cell.find_first_not_of(' ');
    const std::size_t last = cell.find_last_not_of(' ');
    return first == std::string::npos ? "" : cell.substr(first, last - first + 1);
}

// The rows of the first table under "## Keys" in the README: its key and action columns.
std::vector<KeysAndAction> readmeKeyTable(const std::string& readme) {
    // The newlines on both sides match only a whole heading line, not "### Keys" or a longer
    // title. If the heading is missing, find gives npos and substr throws std::out_of_range, which
    // fails the test.
    std::istringstream lines(readme.substr(readme.find("\n## Keys\n")));
    std::vector<KeysAndAction> rows;
    std::string line;
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (line.rfind("| Key |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable || line.rfind("|---", 0) == 0) {
            continue;
        }
        // Reached only once inside the table, so prose before it can't end the loop, while the
        // first line after it does and later tables stay unread.
        if (line.empty() || line[0] != '|') {
            break;
        }
        std::vector<std::string> cells;
        // Skipping the leading bar makes cells[0] the key; otherwise the first cell would be
        // empty.
        std::istringstream cut(line.substr(1));
        for (std::string cell; std::getline(cut, cell, '|');) {
            cells.push_back(trimmedCell(cell));
        }
        // Two characters are the least the backtick removal below can take: on an empty cell,
        // substr(1) would throw. The failure is non-fatal, so the remaining rows are still read.
        if (cells.size() < 2 || cells[1].size() < 2) {
            ADD_FAILURE() << "a row without an action: " << line;
            continue;
        }
        rows.emplace_back(cells[0], cells[1].substr(1, cells[1].size() - 2)); // `action`
    }
    return rows;
}

TEST(KeyTable, KeysAreShownByTheirNamesOnTheKeyboard) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GLFW_KEY_ESC", "Escape"},
        {"GLFW_KEY_F11", "F11"},
        {"GLFW_KEY_PAGEUP", "Page Up"},
        {"GLFW_KEY_PAGEDOWN", "Page Down"},
        {"GLFW_KEY_UP", "Up"},
        {"GLFW_KEY_KP_ADD", "keypad +"},
        {"GLFW_KEY_KP_3", "keypad 3"},
        {"GLFW_KEY_TAB", "Tab"},
        {"GLFW_KEY_LSHIFT", "Lshift"},
        {"Q", "Q"},
        {"`", "`"},
        {"Fullscreen", "F"}, // a character key is its first byte
    };
    for (const auto& [ini, shown] : cases) {
        EXPECT_EQ(keyDisplayName(ini), shown) << ini;
    }
}

TEST(KeyTable, ATableHoldsTheBindingsInForceGroupedByAction) {
    // "exit Q" binds without an equals sign, while the line with too many fields binds nothing. If
    // the carriage return stayed in the key, setAA(2) would not replace setAA(1).
    std::istringstream ini("# a comment\n"
                           "exit = GLFW_KEY_ESC\n"
                           "setAA(1) = 1\r\n"
                           "too many fields here\n"
                           "exit Q\n"
                           "setAA(2) = 1\n" // replaces setAA(1) on 1
                           "adjustVolume(0.05) = GLFW_KEY_UP\n"
                           "adjustVolume(0.05) = 0\n");
    const std::vector<KeyTableRow> rows = keyTable(ini);
    EXPECT_EQ(keysAndActions(rows),
              (std::vector<KeysAndAction>{
                  {"Escape, Q", "exit"}, {"1", "setAA(2)"}, {"Up, 0", "adjustVolume(0.05)"}}));
    // Fatal, because the next lines index rows[1] and rows[2] and the comparison above doesn't
    // stop the test.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].effect, "anti-aliasing mode 2 (PXAA)");
    EXPECT_EQ(rows[2].effect, "volume by +5 %");
    // An unknown action gives an empty effect, which is what lets the loop below detect an action
    // that has no text.
    EXPECT_EQ(actionEffect("noSuchAction"), "");
    for (const std::string& name : actionNames()) {
        EXPECT_NE(actionEffect(name), "") << name << " has no effect text for the key table";
    }
}

TEST(KeyTable, TheShippedMapHasTheKeysOfLinuxViewersAndAgreesWithTheReadmeAndTheUsageText) {
    const std::filesystem::path source(LUMO_SOURCE_DIR);
    std::istringstream shippedIni(fileText(source / "data" / "keys.ini"));
    const std::vector<KeyTableRow> shipped = keyTable(shippedIni);
    ASSERT_FALSE(shipped.empty());

    // What a user of the usual Linux viewers reaches for first.
    const std::vector<std::pair<std::string, std::string>> familiar = {
        {"Escape", "exit"},           {"Q", "exit"},
        {"F", "toggleFullscreen"},    {"M", "toggleSound"},
        {"9", "adjustVolume(-0.05)"}, {"0", "adjustVolume(0.05)"},
        {"S", "captureScreenshot"},   {"I", "toggleStatistics"},
    };
    for (const auto& binding : familiar) {
        // Named references, because C++17 doesn't let the lambda below capture structured
        // bindings.
        const std::string& key = binding.first;
        const std::string& action = binding.second;
        const auto row = std::find_if(shipped.begin(), shipped.end(), [&](const KeyTableRow& r) {
            std::istringstream keys(r.keys);
            // Splits "Escape, Q" at the comma, with std::ws eating the space after it. Whole names
            // are compared, so "F" doesn't match "F11".
            for (std::string one; std::getline(keys >> std::ws, one, ',');) {
                if (one == key) {
                    return true;
                }
            }
            return false;
        });
        // Fatal, since row is dereferenced next.
        ASSERT_NE(row, shipped.end()) << key << " is bound to nothing";
        EXPECT_EQ(row->action, action) << key;
    }

    EXPECT_EQ(readmeKeyTable(fileText(source / "README.md")), keysAndActions(shipped))
        << "the README's key table differs from data/keys.ini";

    // The usage text, in a directory holding the shipped keys.ini as the user's.
    test::ScratchDir scratch;
    // The target is relative to the current directory, so scratch must exist first. copy_file
    // throws if a keys.ini is already there.
    std::filesystem::copy_file(source / "data" / "keys.ini", "keys.ini");
    const std::string usage = usageText();
    std::vector<KeysAndAction> printed;
    std::istringstream lines(usage.substr(usage.find("\nKeys (")));
    std::string line;
    std::getline(lines, line); // the blank line before
    std::getline(lines, line); // the heading
    while (std::getline(lines, line) && !line.empty()) {
        // "  KEYS  ACTION  EFFECT", the columns two or more spaces apart.
        const std::size_t gap = line.find("  ", 2);
        // A single space, as in "Page Up", doesn't end the keys column. For "  Escape, Q  exit
        // ..." gap is 11, action 13 and actionEnd 17, which cuts out "Escape, Q" and "exit".
        const std::size_t action = line.find_first_not_of(' ', gap);
        const std::size_t actionEnd = line.find(' ', action);
        printed.emplace_back(line.substr(2, gap - 2), line.substr(action, actionEnd - action));
    }
    EXPECT_EQ(printed, keysAndActions(shipped)) << "lumo --help lists other keys:\n" << usage;
}

} // namespace
} // namespace lumo
