// The key translation into the old key codes that keys.ini names, with the layout character
// given as GLFW reports it for the user's keyboard layout.
#include "platform/window/Window.h"

#include <gtest/gtest.h>
#include <string_view>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace lumo::window {
namespace {

struct KeyCase {
    const char* what;
    int glfwKey;
    std::string_view layoutCharacter;
    int expected; // the old code, written out as a number
};

// The expected codes are the numbers keys.ini's key names stand for, not this layer's
// constants, so that a wrong constant shows here too.
const KeyCase kKeyCases[] = {
    {"space", GLFW_KEY_SPACE, "", 32},
    {"space with its layout character", GLFW_KEY_SPACE, " ", 32},
    {"escape", GLFW_KEY_ESCAPE, "", 257},
    {"F1", GLFW_KEY_F1, "", 258},
    {"F2", GLFW_KEY_F2, "", 259},
    {"F5", GLFW_KEY_F5, "", 262},
    {"F12", GLFW_KEY_F12, "", 269},
    {"F15", GLFW_KEY_F15, "", 272},
    {"F16", GLFW_KEY_F16, "", 273},
    {"F25", GLFW_KEY_F25, "", 282},
    {"up", GLFW_KEY_UP, "", 283},
    {"down", GLFW_KEY_DOWN, "", 284},
    {"left", GLFW_KEY_LEFT, "", 285},
    {"right", GLFW_KEY_RIGHT, "", 286},
    {"left shift", GLFW_KEY_LEFT_SHIFT, "", 287},
    {"right shift", GLFW_KEY_RIGHT_SHIFT, "", 288},
    {"left control", GLFW_KEY_LEFT_CONTROL, "", 289},
    {"right control", GLFW_KEY_RIGHT_CONTROL, "", 290},
    {"left alt", GLFW_KEY_LEFT_ALT, "", 291},
    {"right alt", GLFW_KEY_RIGHT_ALT, "", 292},
    {"tab", GLFW_KEY_TAB, "", 293},
    {"enter", GLFW_KEY_ENTER, "", 294},
    {"backspace", GLFW_KEY_BACKSPACE, "", 295},
    {"insert", GLFW_KEY_INSERT, "", 296},
    {"delete", GLFW_KEY_DELETE, "", 297},
    {"page up", GLFW_KEY_PAGE_UP, "", 298},
    {"page down", GLFW_KEY_PAGE_DOWN, "", 299},
    {"home", GLFW_KEY_HOME, "", 300},
    {"end", GLFW_KEY_END, "", 301},
    {"keypad 0", GLFW_KEY_KP_0, "", 302},
    {"keypad 5", GLFW_KEY_KP_5, "", 307},
    {"keypad 9", GLFW_KEY_KP_9, "", 311},
    {"keypad divide", GLFW_KEY_KP_DIVIDE, "", 312},
    {"keypad multiply", GLFW_KEY_KP_MULTIPLY, "", 313},
    {"keypad subtract", GLFW_KEY_KP_SUBTRACT, "", 314},
    {"keypad add", GLFW_KEY_KP_ADD, "", 315},
    {"keypad decimal", GLFW_KEY_KP_DECIMAL, "", 316},
    {"keypad equal", GLFW_KEY_KP_EQUAL, "", 317},
    {"keypad enter", GLFW_KEY_KP_ENTER, "", 318},
    {"num lock", GLFW_KEY_NUM_LOCK, "", 319},
    {"caps lock", GLFW_KEY_CAPS_LOCK, "", 320},
    {"scroll lock", GLFW_KEY_SCROLL_LOCK, "", 321},
    {"pause", GLFW_KEY_PAUSE, "", 322},
    {"left super", GLFW_KEY_LEFT_SUPER, "", 323},
    {"right super", GLFW_KEY_RIGHT_SUPER, "", 324},
    {"menu", GLFW_KEY_MENU, "", 325},
    // GLFW gives the keypad keys a layout character; they stay keypad keys.
    {"keypad 1 reported as '1'", GLFW_KEY_KP_1, "1", 303},
    {"keypad add reported as '+'", GLFW_KEY_KP_ADD, "+", 315},
    {"keypad decimal reported as ','", GLFW_KEY_KP_DECIMAL, ",", 316},
    // Letters arrive in upper case, from the layout or from the key itself.
    {"a from the layout", GLFW_KEY_A, "a", 'A'},
    {"a without a layout character", GLFW_KEY_A, "", 'A'},
    {"z from the layout", GLFW_KEY_Z, "z", 'Z'},
    {"German layout: the key at Y gives z", GLFW_KEY_Y, "z", 'Z'},
    {"German layout: the key at Z gives y", GLFW_KEY_Z, "y", 'Y'},
    {"French layout: the key at Q gives a", GLFW_KEY_Q, "a", 'A'},
    {"digit 0", GLFW_KEY_0, "0", '0'},
    {"digit 5 without a layout character", GLFW_KEY_5, "", '5'},
    {"French layout: the key at 1 gives &", GLFW_KEY_1, "&", '&'},
    // Punctuation by the layout's character, else the US one.
    {"comma", GLFW_KEY_COMMA, ",", ','},
    {"period without a layout character", GLFW_KEY_PERIOD, "", '.'},
    {"apostrophe without a layout character", GLFW_KEY_APOSTROPHE, "", '\''},
    {"minus without a layout character", GLFW_KEY_MINUS, "", '-'},
    {"slash without a layout character", GLFW_KEY_SLASH, "", '/'},
    {"semicolon without a layout character", GLFW_KEY_SEMICOLON, "", ';'},
    {"equal without a layout character", GLFW_KEY_EQUAL, "", '='},
    {"left bracket without a layout character", GLFW_KEY_LEFT_BRACKET, "", '['},
    {"backslash without a layout character", GLFW_KEY_BACKSLASH, "", '\\'},
    {"right bracket without a layout character", GLFW_KEY_RIGHT_BRACKET, "", ']'},
    {"grave accent without a layout character", GLFW_KEY_GRAVE_ACCENT, "", '`'},
    {"German layout: the key at slash gives -", GLFW_KEY_SLASH, "-", '-'},
    {"German layout: the key at minus gives sharp s (no capital)", GLFW_KEY_MINUS, "\xC3\x9F",
     0xDF},
    {"German layout: o with diaeresis becomes its capital", GLFW_KEY_SEMICOLON, "\xC3\xB6", 0xD6},
    {"division sign is not a letter", GLFW_KEY_SLASH, "\xC3\xB7", 0xF7},
    {"non-US key 1 by its layout character", GLFW_KEY_WORLD_1, "<", '<'},
    {"non-US key 1 without a layout character", GLFW_KEY_WORLD_1, "", -1},
    // Characters an old key code cannot carry fall back to the US character.
    {"Cyrillic layout: the key at A gives ef", GLFW_KEY_A, "\xD1\x84", 'A'},
    {"truncated UTF-8", GLFW_KEY_A, "\xC3", 'A'},
    {"two characters", GLFW_KEY_A, "ab", 'A'},
    {"a control character", GLFW_KEY_A, "\x01", 'A'},
    // Keys the old codes do not have.
    {"unknown key", GLFW_KEY_UNKNOWN, "", -1},
    {"unknown key with a character", GLFW_KEY_UNKNOWN, "x", -1},
    {"print screen", GLFW_KEY_PRINT_SCREEN, "", -1},
};

TEST(WindowKeys, TranslatesToTheOldKeyCodes) {
    for (const KeyCase& c : kKeyCases) {
        EXPECT_EQ(legacyKeyCode(c.glfwKey, c.layoutCharacter), c.expected) << c.what;
    }
}

} // namespace
} // namespace lumo::window
