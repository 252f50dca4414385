// The presenter's window: one OpenGL window with the behaviour the rest of Lumo was built on.
//
// The window library underneath is GLFW 3. This layer keeps the older library's contract where
// Lumo relies on it:
// - key codes are the old ones (printable keys by the character they produce, letters in upper
//   case, the special keys from 256 on), and a key reaches the key callback only as a press or
//   a release: repeats of a held key are not delivered;
// - the size and mouse-position callbacks run once when they are registered, with the current
//   values, so that whoever registers them starts from the window's real state;
// - a close request only calls the close callback: the window never closes by itself;
// - events are processed only by pollEvents(). (GLFW 3 never processes events inside a buffer
//   swap, so nothing needs switching off for that.)
// - setClientSize reports the new size to the size callback before it returns when the window
//   system applies it at once, as the old library did; the later resize event of the same size
//   is not reported again.
//
// Where a window manager runs, it decides on size, position and full screen, and grants them
// later or not at all: the size callback then runs from pollEvents with the size granted, and
// a caller that needs the size it has now asks for it (clientSize, reportSize) instead of
// assuming its request was carried out. Focus is tracked from the focus events, so asking for
// it costs nothing.
//
// Threads: everything here belongs to the main thread, which owns the window and its GL
// context. Nothing is shared with another thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct GLFWwindow;

namespace lumo::window {

// ---- The old key codes -------------------------------------------------------------------

// Printable keys are their character code (below 256); the rest follow kKeySpecial.
inline constexpr int kKeyUnknown = -1; // never delivered to the key callback
inline constexpr int kKeySpace = 32;
inline constexpr int kKeySpecial = 256;
inline constexpr int kKeyEsc = 257;
inline constexpr int kKeyF1 = 258; // F1 to F25 are 258 to 282
inline constexpr int kKeyF25 = 282;
inline constexpr int kKeyUp = 283;
inline constexpr int kKeyDown = 284;
inline constexpr int kKeyLeft = 285;
inline constexpr int kKeyRight = 286;
inline constexpr int kKeyLShift = 287;
inline constexpr int kKeyRShift = 288;
inline constexpr int kKeyLCtrl = 289;
inline constexpr int kKeyRCtrl = 290;
inline constexpr int kKeyLAlt = 291;
inline constexpr int kKeyRAlt = 292;
inline constexpr int kKeyTab = 293;
inline constexpr int kKeyEnter = 294;
inline constexpr int kKeyBackspace = 295;
inline constexpr int kKeyInsert = 296;
inline constexpr int kKeyDel = 297;
inline constexpr int kKeyPageUp = 298;
inline constexpr int kKeyPageDown = 299;
inline constexpr int kKeyHome = 300;
inline constexpr int kKeyEnd = 301;
inline constexpr int kKeyKp0 = 302; // keypad 0 to 9 are 302 to 311
inline constexpr int kKeyKpDivide = 312;
inline constexpr int kKeyKpMultiply = 313;
inline constexpr int kKeyKpSubtract = 314;
inline constexpr int kKeyKpAdd = 315;
inline constexpr int kKeyKpDecimal = 316;
inline constexpr int kKeyKpEqual = 317;
inline constexpr int kKeyKpEnter = 318;
inline constexpr int kKeyKpNumLock = 319;
inline constexpr int kKeyCapsLock = 320;
inline constexpr int kKeyScrollLock = 321;
inline constexpr int kKeyPause = 322;
inline constexpr int kKeyLSuper = 323;
inline constexpr int kKeyRSuper = 324;
inline constexpr int kKeyMenu = 325;

// Key actions, the same numbers in both library generations.
inline constexpr int kRelease = 0;
inline constexpr int kPress = 1;

// The old key code of a GLFW 3 key. layoutCharacter is what the key produces in the user's
// keyboard layout (UTF-8, as glfwGetKeyName gives it; empty when unknown). It decides for the
// printable keys when it is a single Latin-1 character, upper-cased where Latin-1 has the
// capital; otherwise the key's US-layout character is used. Keypad keys and space are special
// keys whatever their character. A key with no old code gives kKeyUnknown.
int legacyKeyCode(int glfwKey, std::string_view layoutCharacter);

// ---- The window system ---------------------------------------------------------------------

// Installs the error handler (every GLFW error becomes a warning line with GLFW's description)
// and initialises GLFW. False when GLFW cannot start, e.g. without an X display, and when the
// display still names a window manager that has gone (a warning line says how to clear it;
// GLFW would abort on such a display); the caller makes that its own failed check.
bool initialize();

// Closes the open window, if any, and shuts GLFW down. Not from inside a window callback. A
// Window object whose window went this way may only be destroyed afterwards.
void terminate();

// Processes the pending window events; every window callback runs inside this call (or, for
// size and mouse position, at registration, and for size in setClientSize and reportSize).
void pollEvents();

// Sleeps until a window event may be waiting, `wakeDescriptor` (when not negative) is readable,
// or `until` has come, whichever is first; processes nothing (pollEvents does). Returns at once
// when events are already queued, also those read from the connection by calls made since the
// last pollEvents, and flushes the requests still buffered before it sleeps. While an announced
// size is awaited it sleeps at most 10 ms, so that pollEvents keeps looking for it. May return
// early (a signal, a reply that is no event). Without a window system it returns at once.
void waitEvents(int wakeDescriptor, std::chrono::steady_clock::time_point until);

// Where the primary monitor lies on the desktop and the size of its current video mode.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Nothing without a monitor (or before initialize()).
std::optional<ScreenArea> primaryScreen();

// The part of the primary monitor that windows may take: the window manager's work area
// (EWMH _NET_WORKAREA of the current desktop) within the monitor, or the whole monitor where
// no window manager sets one. Nothing without a monitor (or before initialize()).
std::optional<ScreenArea> primaryWorkArea();

// What a window manager's frame adds on each side of a client area (_NET_FRAME_EXTENTS);
// all 0 without a window manager.
struct FrameExtents {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// Where a window whose client area is width x height, and which its owner would place with the
// client area's top-left corner at (x, y), goes so that it lies inside the work area. Nothing
// when it does so already: its client area at (x, y) lies inside the work area, and the window
// with its frame is no larger than the work area (a frame hanging past the edge by its title
// bar is the window manager's to move). Otherwise the client area (position and size) of the
// largest window of the same aspect that fits the work area with its frame, never larger than
// width x height, centred in the work area. The aspect is kept exactly where a size of exactly
// that aspect comes within 2 % of the largest that fits, else to the nearest pixel. Nothing
// as well when not even a pixel fits (a work area no larger than the frame).
std::optional<ScreenArea> fitIntoWorkArea(int width, int height, int x, int y,
                                          const FrameExtents& frame, const ScreenArea& workArea);

// Whether a window manager that follows the desktop conventions (EWMH) and offers a full-screen
// state manages the display now: its check window is alive and names itself, and it lists
// _NET_WM_STATE_FULLSCREEN among what it supports. A few round trips; asked when needed, not
// per frame. False before initialize().
bool windowManagerRunning();

// ---- The window ----------------------------------------------------------------------------

class Window {
public:
    using CloseCallback = std::function<void()>;
    using SizeCallback = std::function<void(int width, int height)>;
    using MousePosCallback = std::function<void(int x, int y)>;
    using KeyCallback = std::function<void(int key, int action)>;

    // Opens a visible window whose client area is width x height, with default colour bits, no
    // depth or stencil buffer and a compatibility-profile GL context, which is made current.
    // Null when it cannot be opened: before initialize(), when GLFW refuses, or while another
    // window is open (the process has one window).
    static std::unique_ptr<Window> open(int width, int height);

    // Destroys the window and its context. A window destroyed from inside one of its own
    // callbacks (an exit inside a callback unwinding static owners) is left to the end of the
    // process, since GLFW forbids destroying a window there.
    ~Window();

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void setTitle(const std::string& title);

    // Position of the client area's top-left corner on the desktop.
    void setPosition(int x, int y);
    void position(int& x, int& y) const;

    // The window manager's frame around the client area, as far as the manager has said
    // (_NET_FRAME_EXTENTS); all 0 without a window manager.
    FrameExtents frameExtents() const;

    // The client area's size, as the window system has it now.
    void clientSize(int& width, int& height) const;

    // Asks for a client area of width x height. Does nothing when the window is minimised, or
    // when it already has that size and no other size asked for here is still outstanding (so
    // that asking for A and then for the size it has ends at that size even where a window
    // manager grants A later). Otherwise, once the window system has applied the size, the size
    // callback runs with it before this returns; where a window manager decides later, the
    // callback runs from pollEvents when it has.
    void setClientSize(int width, int height);

    // Runs the size callback now with the client size the window has, even when that size was
    // reported before: for an owner that has to start again from the window's real state.
    void reportSize();

    // Asks the window manager to add (true) or remove the window's full-screen state
    // (_NET_WM_STATE_FULLSCREEN): it then covers its monitor above every panel, whatever the work
    // area, and on leaving the manager puts back the geometry the window had. Only meaningful
    // while windowManagerRunning(); the new size arrives through the size callback.
    void setFullscreenState(bool fullscreen);

    // Title bar and frame on (true) or off, on the live window.
    void setDecorated(bool decorated);
    bool decorated() const;

    // Shows or hides the mouse cursor while it is over the window (never grabs it).
    void setCursorVisible(bool visible);
    bool cursorVisible() const;

    // Whether this window has the keyboard focus, as the focus events processed so far say (a
    // change reaches it with the next pollEvents). No request to the window system.
    bool focused() const { return focused_; }

    void swapBuffers();
    // Swap interval of this window's context (current since open): 0 = no wait for retrace.
    void setSwapInterval(int interval);

    // The X11 window id, for code and tests that work on the window through X directly.
    unsigned long nativeHandle() const;

    // Each setter replaces the previous callback; an empty function removes it. The close
    // callback is all a close request does: the window stays open unless the callback ends the
    // process. Size and mouse position run once at once with the current values.
    void setCloseCallback(CloseCallback callback);
    void setSizeCallback(SizeCallback callback);
    void setMousePosCallback(MousePosCallback callback);
    void setKeyCallback(KeyCallback callback);

private:
    friend void terminate();
    friend void pollEvents();
    friend void waitEvents(int, std::chrono::steady_clock::time_point);

    explicit Window(GLFWwindow* handle);

    static void onClose(GLFWwindow* handle);
    static void onSize(GLFWwindow* handle, int width, int height);
    static void onCursorPos(GLFWwindow* handle, double x, double y);
    static void onKey(GLFWwindow* handle, int key, int scancode, int action, int mods);
    static void onFocus(GLFWwindow* handle, int focused);

    // Reports the live client size to the size callback unless it was the last one reported.
    void deliverSize();
    // While a size announced by a resize event is not yet the window's, reports the live size
    // again (a round trip per call, for at most a second after the event).
    void checkAnnouncedSize();

    GLFWwindow* handle_;
    CloseCallback close_;
    SizeCallback size_;
    MousePosCallback mousePos_;
    KeyCallback key_;
    // The size last given to the size callback, so that one size is reported once.
    int reportedWidth_ = -1;
    int reportedHeight_ = -1;
    // The size setClientSize asked for last, until the window is seen to have it; -1 when
    // nothing is outstanding. A request the window manager refused stays outstanding, which
    // costs at most one request that changes nothing.
    int requestedWidth_ = -1;
    int requestedHeight_ = -1;
    // A size a resize event announced before the window had it; -1 when none is awaited.
    int announcedWidth_ = -1;
    int announcedHeight_ = -1;
    std::chrono::steady_clock::time_point announcedUntil_{};
    // From the focus events; read once from the window system when the window opens.
    bool focused_ = false;
};

} // namespace lumo::window
