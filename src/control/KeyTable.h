// The key map as a table for people: which keys run which action and what the action does.
// The usage text prints it from the keys.ini in use, and the README holds the shipped one; a
// test checks that the README and the shipped keys.ini agree.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace lumo {

struct KeyTableRow {
    std::string keys; // the keys bound to the action, by their names on the keyboard ("Escape, Q")
    std::string action; // the action text as bound ("setAA(1)")
    std::string effect; // what it does, in a few words
};

// The bindings of a keys.ini text as KeyBindings loads them (a later line for a key replaces an
// earlier one; malformed lines bind nothing): one row per action text, in the order of its
// first binding still in force, its keys in the order of their lines.
std::vector<KeyTableRow> keyTable(std::istream& keysIni);

// A key name of keys.ini as the keyboard shows it: "GLFW_KEY_ESC" is "Escape",
// "GLFW_KEY_PAGEUP" "Page Up", "GLFW_KEY_KP_ADD" "keypad +", a character key its character.
std::string keyDisplayName(const std::string& iniName);

// What an action text does ("" for a text that names no action).
std::string actionEffect(const std::string& actionText);

// The table as aligned text lines, each indented by `indent` spaces.
std::string keyTableText(const std::vector<KeyTableRow>& rows, int indent);

} // namespace lumo
