#include "control/KeyBindings.h"

#include "base/DataFiles.h"
#include "base/RTAssert.h"
#include "control/ActionTarget.h"
#include "control/ActionText.h"
#include "platform/window/Window.h"

#include <array>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace lumo {
namespace {

// The name views a string literal, which lives as long as the program, so the table owns no
// memory.
struct KeyName {
    std::string_view name;
    int code;
};

// Function keys and keypad digits are offsets from the first of their group, F12 being kKeyF1 +
// 11. This holds only while the window layer numbers each group consecutively.
constexpr std::array<KeyName, 60> kKeyNames = {{
    {"GLFW_KEY_SPACE", window::kKeySpace},
    {"GLFW_KEY_ESC", window::kKeyEsc},
    {"GLFW_KEY_F1", window::kKeyF1},
    {"GLFW_KEY_F2", window::kKeyF1 + 1},
    {"GLFW_KEY_F3", window::kKeyF1 + 2},
    {"GLFW_KEY_F4", window::kKeyF1 + 3},
    {"GLFW_KEY_F5", window::kKeyF1 + 4},
    {"GLFW_KEY_F6", window::kKeyF1 + 5},
    {"GLFW_KEY_F7", window::kKeyF1 + 6},
    {"GLFW_KEY_F8", window::kKeyF1 + 7},
    {"GLFW_KEY_F9", window::kKeyF1 + 8},
    {"GLFW_KEY_F10", window::kKeyF1 + 9},
    {"GLFW_KEY_F11", window::kKeyF1 + 10},
    {"GLFW_KEY_F12", window::kKeyF1 + 11},
    {"GLFW_KEY_F13", window::kKeyF1 + 12},
    {"GLFW_KEY_F14", window::kKeyF1 + 13},
    {"GLFW_KEY_F15", window::kKeyF1 + 14},
    {"GLFW_KEY_UP", window::kKeyUp},
    {"GLFW_KEY_DOWN", window::kKeyDown},
    {"GLFW_KEY_LEFT", window::kKeyLeft},
    {"GLFW_KEY_RIGHT", window::kKeyRight},
    {"GLFW_KEY_LSHIFT", window::kKeyLShift},
    {"GLFW_KEY_RSHIFT", window::kKeyRShift},
    {"GLFW_KEY_LCTRL", window::kKeyLCtrl},
    {"GLFW_KEY_RCTRL", window::kKeyRCtrl},
    {"GLFW_KEY_LALT", window::kKeyLAlt},
    {"GLFW_KEY_RALT", window::kKeyRAlt},
    {"GLFW_KEY_TAB", window::kKeyTab},
    {"GLFW_KEY_ENTER", window::kKeyEnter},
    {"GLFW_KEY_BACKSPACE", window::kKeyBackspace},
    {"GLFW_KEY_INSERT", window::kKeyInsert},
    {"GLFW_KEY_DEL", window::kKeyDel},
    {"GLFW_KEY_PAGEUP", window::kKeyPageUp},
    {"GLFW_KEY_PAGEDOWN", window::kKeyPageDown},
    {"GLFW_KEY_HOME", window::kKeyHome},
    {"GLFW_KEY_END", window::kKeyEnd},
    {"GLFW_KEY_KP_0", window::kKeyKp0},
    {"GLFW_KEY_KP_1", window::kKeyKp0 + 1},
    {"GLFW_KEY_KP_2", window::kKeyKp0 + 2},
    {"GLFW_KEY_KP_3", window::kKeyKp0 + 3},
    {"GLFW_KEY_KP_4", window::kKeyKp0 + 4},
    {"GLFW_KEY_KP_5", window::kKeyKp0 + 5},
    {"GLFW_KEY_KP_6", window::kKeyKp0 + 6},
    {"GLFW_KEY_KP_7", window::kKeyKp0 + 7},
    {"GLFW_KEY_KP_8", window::kKeyKp0 + 8},
    {"GLFW_KEY_KP_9", window::kKeyKp0 + 9},
    {"GLFW_KEY_KP_DIVIDE", window::kKeyKpDivide},
    {"GLFW_KEY_KP_MULTIPLY", window::kKeyKpMultiply},
    {"GLFW_KEY_KP_SUBTRACT", window::kKeyKpSubtract},
    {"GLFW_KEY_KP_ADD", window::kKeyKpAdd},
    {"GLFW_KEY_KP_DECIMAL", window::kKeyKpDecimal},
    {"GLFW_KEY_KP_EQUAL", window::kKeyKpEqual},
    {"GLFW_KEY_KP_ENTER", window::kKeyKpEnter},
    {"GLFW_KEY_KP_NUM_LOCK", window::kKeyKpNumLock},
    {"GLFW_KEY_CAPS_LOCK", window::kKeyCapsLock},
    {"GLFW_KEY_SCROLL_LOCK", window::kKeyScrollLock},
    {"GLFW_KEY_PAUSE", window::kKeyPause},
    {"GLFW_KEY_LSUPER", window::kKeyLSuper},
    {"GLFW_KEY_RSUPER", window::kKeyRSuper},
    {"GLFW_KEY_MENU", window::kKeyMenu},
}};

// Hands each line of `in` to `parse`, without its line feed and without a carriage return
// right before it.
template <typename Parse>
void forEachLine(std::istream& in, Parse parse) {
    std::string line;
    while (std::getline(in, line)) {
        // eof() is set when the last line ended with the input instead of a line feed. A carriage
        // return there has no line feed after it and stays in the text.
        if (!in.eof() && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        parse(line);
    }
}

// The fields of a line that has `count` of them after the cut at its first '#'. Nothing for
// a line that is empty after the cut (silently) or has another count (with the warning
// `malformed` followed by the line as cut).
std::optional<std::vector<std::string>> fieldsOf(const std::string& line, std::size_t count,
                                                 std::string_view malformed) {
    // Without a '#', find gives npos and substr keeps the whole line.
    const std::string cut = line.substr(0, line.find('#'));
    if (cut.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> fields = splitFields(cut);
    if (fields.size() != count) {
        warning(std::string(malformed) + cut);
        return std::nullopt;
    }
    return fields;
}

// What reading one of the two files found: its bytes, nothing (there is no such file), or why
// it could not be read.
struct FileText {
    bool present = false;
    std::string text;
    std::string failure; // empty when read
};

// Reads the whole file at path. Only a regular file is read: a directory gives "Is a
// directory", anything else (a FIFO, a device) "not a regular file"; the open does not wait
// for a FIFO's writer, so such a file cannot hold start-up.
FileText readFileText(const std::string& path) {
    FileText file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); // owned here
    if (fd < 0) {
        file.present = errno != ENOENT;
        if (file.present) {
            file.failure = std::generic_category().message(errno);
        }
        return file;
    }
    file.present = true;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        file.failure = std::generic_category().message(errno);
    } else if (S_ISDIR(status.st_mode)) {
        file.failure = std::generic_category().message(EISDIR);
    } else if (!S_ISREG(status.st_mode)) {
        file.failure = "not a regular file";
    }
    char buffer[4096];
    while (file.failure.empty()) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            file.text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            file.failure = std::generic_category().message(errno);
        }
    }
    ::close(fd);
    if (!file.failure.empty()) {
        file.text.clear();
    }
    return file;
}

// The text of keys.ini: the working directory's, else the first shipped one that can be read.
// A file that is there but cannot be read is a warning naming it and the cause; for the user's
// own it also says which shipped file is used instead, or that no key is bound.
std::string keysText() {
    const FileText own = readFileText(KeyBindings::kKeysFile);
    if (own.present && own.failure.empty()) {
        return own.text;
    }
    std::optional<std::string> shipped;
    std::string text;
    std::vector<std::string> shippedFailures;
    for (const std::string& directory : dataDirectories()) {
        const std::string path =
            (std::filesystem::path(directory) / KeyBindings::kKeysFile).string();
        std::error_code ignored;
        if (own.present && std::filesystem::equivalent(path, KeyBindings::kKeysFile, ignored)) {
            continue; // the working directory is the program's own: this one failed already
        }
        FileText file = readFileText(path);
        if (!file.present) {
            continue;
        }
        if (!file.failure.empty()) {
            shippedFailures.push_back("Could not read " + path + " (" + file.failure + ").");
            continue;
        }
        shipped = path;
        text = std::move(file.text);
        break;
    }
    if (own.present) {
        warning(std::string("Could not read ") + KeyBindings::kKeysFile + " (" + own.failure +
                "); " + (shipped ? "using the shipped " + *shipped + "." : "no key is bound."));
    }
    for (const std::string& failure : shippedFailures) {
        warning(failure);
    }
    return text;
}

// The text of startup.ini in the working directory; one that is there but cannot be read is a
// warning naming it and the cause, and then no startup command runs.
std::string startupText() {
    FileText file = readFileText(KeyBindings::kStartupFile);
    if (file.present && !file.failure.empty()) {
        warning(std::string("Could not read ") + KeyBindings::kStartupFile + " (" + file.failure +
                "); no startup command is run.");
    }
    return std::move(file.text);
}

} // namespace

int keyCodeFromName(const std::string& name) {
    // The table comes first because the fallback accepts any text: an unlisted "GLFW_KEY_F99"
    // silently becomes 71, the code of its 'G'.
    for (const KeyName& key : kKeyNames) {
        if (key.name == name) {
            return key.code;
        }
    }
    // Going through signed char gives the same code whether or not the platform's plain char is
    // signed: byte 0xE9 gives -23.
    return name.empty() ? 0 : static_cast<int>(static_cast<signed char>(name[0]));
}

std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    // Compression makes the " = " in "toggleVSync = V" one separator, giving two fields. A space
    // after the V would add an empty third, and the binding would be refused as malformed.
    boost::split(fields, line, boost::is_any_of(" =\t\n"), boost::token_compress_on);
    return fields;
}

KeyBindings::KeyBindings(std::unique_ptr<ActionTarget> target)
    : target_(std::move(target)) {
    std::istringstream keys(keysText());
    loadBindings(keys);
    // Read only now, so that its warning follows those of keys.ini.
    std::istringstream startup(startupText());
    runStartup(startup);
}

KeyBindings::KeyBindings(std::unique_ptr<ActionTarget> target, std::istream& keys,
                         std::istream& startup)
    : target_(std::move(target)) {
    load(keys, startup);
}

// Defined here, where ActionTarget is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
KeyBindings::~KeyBindings() = default;

void KeyBindings::load(std::istream& keys, std::istream& startup) {
    loadBindings(keys);
    runStartup(startup);
}

void KeyBindings::loadBindings(std::istream& keys) {
    forEachLine(keys, [this](const std::string& line) { parseBindingLine(line); });
}

void KeyBindings::runStartup(std::istream& startup) {
    forEachLine(startup, [this](const std::string& line) {
        if (!exited_) {
            parseStartupLine(line);
        }
    });
}

void KeyBindings::parseBindingLine(const std::string& line) {
    if (const auto fields = fieldsOf(line, 2, "Malformed keybinding: ")) {
        // Spaces separate fields, so an action text cannot contain one: "adjustPredicate(0.05,
        // -0.05) F" has three fields and never gets here.
        bindings_[keyCodeFromName((*fields)[1])] = (*fields)[0];
    }
}

void KeyBindings::parseStartupLine(const std::string& line) {
    if (const auto fields = fieldsOf(line, 1, "Malformed startup command: ")) {
        runAction((*fields)[0]);
    }
}

void KeyBindings::onKey(int key, int action) {
    // Acting on the release alone means that holding a key, however long, runs its action once.
    if (action != window::kRelease) {
        return;
    }
    const auto found = bindings_.find(key);
    if (found != bindings_.end()) {
        runAction(found->second); // runs a copy of the bound text
    }
}

void KeyBindings::runAction(std::string text) {
    if (exited_) {
        return;
    }
    // The lumo:: prefix is needed because the member of the same name hides the free function. If
    // a failed argument check throws, exited_ keeps its old value and later actions still run.
    exited_ = lumo::runAction(text, *target_);
}

} // namespace lumo
