// The key bindings and startup commands: keys.ini binds keys to action text, startup.ini lists
// action text to run once at start. Both are read line by line with one grammar:
//   - a line is cut at its first '#';
//   - an empty line is skipped silently;
//   - the rest splits into fields at space, '=', tab and line feed, a run of them counting as
//     one separator; a run at the very start or end gives an empty first or last field;
//   - keys.ini: exactly two fields, the action text and then the key name; startup.ini: exactly
//     one field, run at once. Any other count is the warning "Malformed keybinding: " or
//     "Malformed startup command: " with the line as cut, and the line is skipped.
// A line ends at a line feed; a carriage return just before it (a file written on a system
// that ends lines with both) is not part of the line.
//
// Main thread only: made inside the presenter's construction, keys handled inside its event
// processing.
#pragma once

#include "video/KeyHandler.h"

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumo {

class ActionTarget;

// The key code of a key name: the names of the old window library's key constants
// ("GLFW_KEY_F12", "GLFW_KEY_ESC", ...) give their codes; any other name gives its first byte
// as a signed 8-bit value ("F" gives 70, "1" gives 49, a byte of 128 or more a negative code
// that no key produces, the empty name 0). Never a warning.
int keyCodeFromName(const std::string& name);

// The fields of a line already cut at '#', split as the grammar above says.
std::vector<std::string> splitFields(const std::string& line);

class KeyBindings final : public KeyHandler {
public:
    static constexpr const char* kKeysFile = "keys.ini";
    static constexpr const char* kStartupFile = "startup.ini";

    // Reads keys.ini (the user's in the working directory, else the shipped one beside the
    // program or in the installed data), then reads startup.ini from the working directory
    // and runs each command before the next line is read. The actions run on target.
    // A file that is not there is an empty one, without a message. One that is there but
    // cannot be read (no permission, a directory or anything else that is not a regular file
    // in its place) is a warning naming it and the cause: for the user's keys.ini the shipped
    // one is used instead (so that Escape still ends Lumo), for startup.ini no command runs.
    explicit KeyBindings(std::unique_ptr<ActionTarget> target);
    // The same from two streams.
    KeyBindings(std::unique_ptr<ActionTarget> target, std::istream& keys, std::istream& startup);
    ~KeyBindings() override;

    KeyBindings(const KeyBindings&) = delete;
    KeyBindings& operator=(const KeyBindings&) = delete;

    // On a release of a bound key, runs its action text; a press runs nothing.
    void onKey(int key, int action) override;

    // Runs one action text (see runAction in ActionText.h). Once exit has run (and returned,
    // which only happens without an installed exit path) nothing runs any more: no later
    // startup command and no key.
    void runAction(std::string text);

    void parseBindingLine(const std::string& line);
    void parseStartupLine(const std::string& line);

    // Key code -> action text; one entry per key, the later binding of a key wins.
    const std::map<int, std::string>& bindings() const { return bindings_; }
    bool exited() const { return exited_; }

private:
    void load(std::istream& keys, std::istream& startup);
    void loadBindings(std::istream& keys);
    void runStartup(std::istream& startup);

    std::unique_ptr<ActionTarget> target_;
    std::map<int, std::string> bindings_;
    bool exited_ = false;
};

} // namespace lumo
