#include "platform/window/Window.h"

#include "base/RTAssert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <poll.h>
#include <utility>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>

namespace lumo::window {

namespace {

// Main thread only, like everything here.
Window* gOpenWindow = nullptr;
// How many window callbacks are running now; a window must not be destroyed inside one.
int gCallbackDepth = 0;

class CallbackScope {
public:
    CallbackScope() { ++gCallbackDepth; }
    ~CallbackScope() { --gCallbackDepth; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

// Runs a copy of the callback, so that a callback may replace itself while it runs.
template <typename Callback, typename... Args>
void runCallback(const Callback& callback, Args... args) {
    if (!callback) {
        return;
    }
    Callback running = callback;
    CallbackScope scope;
    running(args...);
}

void reportGlfwError(int code, const char* description) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "GLFW error 0x%05X: ", static_cast<unsigned>(code));
    warning(std::string(prefix) + (description != nullptr ? description : "(no description)"));
}

int specialKeyCode(int glfwKey) {
    if (glfwKey >= GLFW_KEY_F1 && glfwKey <= GLFW_KEY_F25) {
        return kKeyF1 + (glfwKey - GLFW_KEY_F1);
    }
    if (glfwKey >= GLFW_KEY_KP_0 && glfwKey <= GLFW_KEY_KP_9) {
        return kKeyKp0 + (glfwKey - GLFW_KEY_KP_0);
    }
    switch (glfwKey) {
    case GLFW_KEY_SPACE:
        return kKeySpace;
    case GLFW_KEY_ESCAPE:
        return kKeyEsc;
    case GLFW_KEY_UP:
        return kKeyUp;
    case GLFW_KEY_DOWN:
        return kKeyDown;
    case GLFW_KEY_LEFT:
        return kKeyLeft;
    case GLFW_KEY_RIGHT:
        return kKeyRight;
    case GLFW_KEY_LEFT_SHIFT:
        return kKeyLShift;
    case GLFW_KEY_RIGHT_SHIFT:
        return kKeyRShift;
    case GLFW_KEY_LEFT_CONTROL:
        return kKeyLCtrl;
    case GLFW_KEY_RIGHT_CONTROL:
        return kKeyRCtrl;
    case GLFW_KEY_LEFT_ALT:
        return kKeyLAlt;
    case GLFW_KEY_RIGHT_ALT:
        return kKeyRAlt;
    case GLFW_KEY_TAB:
        return kKeyTab;
    case GLFW_KEY_ENTER:
        return kKeyEnter;
    case GLFW_KEY_BACKSPACE:
        return kKeyBackspace;
    case GLFW_KEY_INSERT:
        return kKeyInsert;
    case GLFW_KEY_DELETE:
        return kKeyDel;
    case GLFW_KEY_PAGE_UP:
        return kKeyPageUp;
    case GLFW_KEY_PAGE_DOWN:
        return kKeyPageDown;
    case GLFW_KEY_HOME:
        return kKeyHome;
    case GLFW_KEY_END:
        return kKeyEnd;
    case GLFW_KEY_KP_DIVIDE:
        return kKeyKpDivide;
    case GLFW_KEY_KP_MULTIPLY:
        return kKeyKpMultiply;
    case GLFW_KEY_KP_SUBTRACT:
        return kKeyKpSubtract;
    case GLFW_KEY_KP_ADD:
        return kKeyKpAdd;
    case GLFW_KEY_KP_DECIMAL:
        return kKeyKpDecimal;
    case GLFW_KEY_KP_EQUAL:
        return kKeyKpEqual;
    case GLFW_KEY_KP_ENTER:
        return kKeyKpEnter;
    case GLFW_KEY_NUM_LOCK:
        return kKeyKpNumLock;
    case GLFW_KEY_CAPS_LOCK:
        return kKeyCapsLock;
    case GLFW_KEY_SCROLL_LOCK:
        return kKeyScrollLock;
    case GLFW_KEY_PAUSE:
        return kKeyPause;
    case GLFW_KEY_LEFT_SUPER:
        return kKeyLSuper;
    case GLFW_KEY_RIGHT_SUPER:
        return kKeyRSuper;
    case GLFW_KEY_MENU:
        return kKeyMenu;
    default:
        return kKeyUnknown;
    }
}

// The keys GLFW 3 calls printable (apart from the keypad, which is special here): their
// character follows the layout.
bool isPrintableKey(int glfwKey) {
    return glfwKey >= GLFW_KEY_APOSTROPHE && glfwKey <= GLFW_KEY_WORLD_2;
}

// The character a printable key gives on a US layout: GLFW 3 numbers these keys by it (letters
// in upper case already). The two non-US keys have none.
int usLayoutCharacter(int glfwKey) {
    switch (glfwKey) {
    case GLFW_KEY_APOSTROPHE:
    case GLFW_KEY_COMMA:
    case GLFW_KEY_MINUS:
    case GLFW_KEY_PERIOD:
    case GLFW_KEY_SLASH:
    case GLFW_KEY_SEMICOLON:
    case GLFW_KEY_EQUAL:
    case GLFW_KEY_LEFT_BRACKET:
    case GLFW_KEY_BACKSLASH:
    case GLFW_KEY_RIGHT_BRACKET:
    case GLFW_KEY_GRAVE_ACCENT:
        return glfwKey;
    default:
        break;
    }
    if ((glfwKey >= GLFW_KEY_0 && glfwKey <= GLFW_KEY_9) ||
        (glfwKey >= GLFW_KEY_A && glfwKey <= GLFW_KEY_Z)) {
        return glfwKey;
    }
    return kKeyUnknown;
}

// The code point of text when it is exactly one well-formed UTF-8 character of at most two
// bytes (everything in Latin-1 is), else -1.
int singleLatin1CodePoint(std::string_view text) {
    if (text.size() == 1) {
        const auto byte = static_cast<unsigned char>(text[0]);
        return byte < 0x80 ? byte : -1;
    }
    if (text.size() == 2) {
        const auto lead = static_cast<unsigned char>(text[0]);
        const auto next = static_cast<unsigned char>(text[1]);
        if (lead >= 0xC2 && lead <= 0xDF && (next & 0xC0) == 0x80) {
            const int codePoint = ((lead & 0x1F) << 6) | (next & 0x3F);
            return codePoint <= 0xFF ? codePoint : -1;
        }
    }
    return -1;
}

// A printable Latin-1 character as the old key code: lower-case letters become capitals where
// Latin-1 has them (not sharp s, not y with diaeresis); -1 for control characters.
int keyCodeOfCharacter(int codePoint) {
    const bool printable =
        (codePoint >= 0x20 && codePoint <= 0x7E) || (codePoint >= 0xA0 && codePoint <= 0xFF);
    if (!printable) {
        return -1;
    }
    if (codePoint >= 'a' && codePoint <= 'z') {
        return codePoint - ('a' - 'A');
    }
    if (codePoint >= 0xE0 && codePoint <= 0xFE && codePoint != 0xF7) {
        return codePoint - 0x20;
    }
    return codePoint;
}

// Errors of the requests made while an XErrorTrap lives are counted instead of ending the
// process (Xlib's default): a window named by a property may be gone by the time it is asked.
int gTrappedErrors = 0;

int countError(::Display*, XErrorEvent*) {
    ++gTrappedErrors;
    return 0;
}

class XErrorTrap {
public:
    explicit XErrorTrap(::Display* display)
        : display_(display) {
        XSync(display_, False);
        gTrappedErrors = 0;
        previous_ = XSetErrorHandler(countError);
    }
    ~XErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Whether a request since the trap was set failed (waits for the server's answers).
    bool failed() const {
        XSync(display_, False);
        return gTrappedErrors != 0;
    }

private:
    ::Display* display_;
    int (*previous_)(::Display*, XErrorEvent*) = nullptr;
};

// The window a property of type WINDOW on window names, or 0.
::Window windowProperty(::Display* display, ::Window window, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    ::Window value = 0;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && type == XA_WINDOW && format == 32 && count == 1) {
        value = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) {
        XFree(data);
    }
    return value;
}

// Whether the ATOM list property on window holds wanted.
bool atomListHolds(::Display* display, ::Window window, Atom property, Atom wanted) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display, window, property, 0, 4096, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) {
            found = atoms[i] == wanted;
        }
    }
    if (data != nullptr) {
        XFree(data);
    }
    return found;
}

} // namespace

int legacyKeyCode(int glfwKey, std::string_view layoutCharacter) {
    const int special = specialKeyCode(glfwKey);
    if (special != kKeyUnknown || !isPrintableKey(glfwKey)) {
        return special;
    }
    const int codePoint = singleLatin1CodePoint(layoutCharacter);
    if (codePoint >= 0) {
        const int code = keyCodeOfCharacter(codePoint);
        if (code >= 0) {
            return code;
        }
    }
    return usLayoutCharacter(glfwKey);
}

// Whether the root window's _NET_SUPPORTING_WM_CHECK names a window that has gone or no longer
// names itself: what a window manager that was killed leaves behind. GLFW's start-up leaves its
// X error handling in a broken state on such a display and aborts at the next window it opens,
// so this is looked at first, over a connection of its own.
bool staleWindowManagerCheck() {
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false; // GLFW reports the missing display itself
    }
    bool stale = false;
    {
        const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        XErrorTrap trap(display);
        const ::Window named = windowProperty(display, DefaultRootWindow(display), check);
        stale = named != 0 && (windowProperty(display, named, check) != named || trap.failed());
    }
    XCloseDisplay(display);
    return stale;
}

bool initialize() {
    glfwSetErrorCallback(reportGlfwError);
    if (staleWindowManagerCheck()) {
        warning("The display names a window manager that has gone (its _NET_SUPPORTING_WM_CHECK "
                "window no longer exists): restart the window manager, or remove the stale "
                "property with `xprop -root -remove _NET_SUPPORTING_WM_CHECK`.");
        return false;
    }
    return glfwInit() == GLFW_TRUE;
}

void terminate() {
    if (gOpenWindow != nullptr) {
        glfwDestroyWindow(gOpenWindow->handle_);
        gOpenWindow->handle_ = nullptr;
        gOpenWindow = nullptr;
    }
    glfwTerminate();
}

void pollEvents() {
    glfwPollEvents();
    if (gOpenWindow != nullptr && gOpenWindow->handle_ != nullptr) {
        gOpenWindow->checkAnnouncedSize();
    }
}

void waitEvents(int wakeDescriptor, std::chrono::steady_clock::time_point until) {
    using Clock = std::chrono::steady_clock;
    Display* display = glfwGetX11Display();
    if (display == nullptr) {
        return;
    }
    // Events already in Xlib's queue (or readable without blocking) would not wake a poll on
    // the connection. XPending also sends what is still buffered, so no request waits on us.
    if (XPending(display) > 0) {
        return;
    }
    if (gOpenWindow != nullptr && gOpenWindow->announcedWidth_ >= 0) {
        until = std::min(until, Clock::now() + std::chrono::milliseconds(10));
    }
    const Clock::time_point now = Clock::now();
    if (until <= now) {
        return;
    }
    // Rounded up, so that the deadline has passed when the poll times out.
    const auto waitMicroseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    const int timeout =
        static_cast<int>(std::min<long long>((waitMicroseconds + 999) / 1000, 24LL * 3600 * 1000));
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
    ::poll(fds, wakeDescriptor >= 0 ? 2 : 1, timeout); // EINTR: a signal, which is a wake-up
}

std::optional<ScreenArea> primaryScreen() {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (monitor == nullptr) {
        return std::nullopt;
    }
    const GLFWvidmode* mode = glfwGetVideoMode(monitor);
    if (mode == nullptr) {
        return std::nullopt;
    }
    ScreenArea area;
    glfwGetMonitorPos(monitor, &area.x, &area.y);
    area.width = mode->width;
    area.height = mode->height;
    return area;
}

std::optional<ScreenArea> primaryWorkArea() {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (monitor == nullptr) {
        return std::nullopt;
    }
    // GLFW reads _NET_WORKAREA of the current desktop and cuts it to the monitor, or gives the
    // monitor where the window manager sets none.
    ScreenArea area;
    glfwGetMonitorWorkarea(monitor, &area.x, &area.y, &area.width, &area.height);
    if (area.width <= 0 || area.height <= 0) {
        return primaryScreen();
    }
    return area;
}

std::optional<ScreenArea> fitIntoWorkArea(int width, int height, int x, int y,
                                          const FrameExtents& frame, const ScreenArea& workArea) {
    const long long availableWidth =
        static_cast<long long>(workArea.width) - frame.left - frame.right;
    const long long availableHeight =
        static_cast<long long>(workArea.height) - frame.top - frame.bottom;
    if (width <= 0 || height <= 0 || availableWidth <= 0 || availableHeight <= 0) {
        return std::nullopt;
    }
    const bool clientInside =
        x >= workArea.x && y >= workArea.y &&
        static_cast<long long>(x) + width <= static_cast<long long>(workArea.x) + workArea.width &&
        static_cast<long long>(y) + height <= static_cast<long long>(workArea.y) + workArea.height;
    if (clientInside && width <= availableWidth && height <= availableHeight) {
        return std::nullopt;
    }
    long long fitWidth = width;
    long long fitHeight = height;
    if (width > availableWidth || height > availableHeight) {
        // The side that limits decides; the other follows it to the nearest pixel.
        if (availableWidth * height <= availableHeight * width) {
            fitWidth = availableWidth;
            fitHeight = std::clamp<long long>((availableWidth * height + width / 2) / width, 1,
                                              availableHeight);
        } else {
            fitHeight = availableHeight;
            fitWidth = std::clamp<long long>((availableHeight * width + height / 2) / height, 1,
                                             availableWidth);
        }
        // The same aspect exactly: a multiple of the reduced ratio, when one comes close.
        const long long divisor = std::gcd<long long>(width, height);
        const long long ratioWidth = width / divisor;
        const long long ratioHeight = height / divisor;
        const long long multiple =
            std::min(availableWidth / ratioWidth, availableHeight / ratioHeight);
        if (multiple >= 1 && ratioWidth * multiple * 50 >= fitWidth * 49) {
            fitWidth = ratioWidth * multiple;
            fitHeight = ratioHeight * multiple;
        }
    }
    ScreenArea placed;
    placed.width = static_cast<int>(fitWidth);
    placed.height = static_cast<int>(fitHeight);
    placed.x = static_cast<int>(workArea.x + (availableWidth - fitWidth) / 2 + frame.left);
    placed.y = static_cast<int>(workArea.y + (availableHeight - fitHeight) / 2 + frame.top);
    return placed;
}

bool windowManagerRunning() {
    ::Display* display = glfwGetX11Display();
    if (display == nullptr) {
        return false;
    }
    const ::Window root = DefaultRootWindow(display);
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    XErrorTrap trap(display);
    const ::Window checkWindow = windowProperty(display, root, check);
    // A manager that ended without cleaning up leaves the root's property naming a window that
    // has gone, or no longer names itself.
    if (checkWindow == 0 || windowProperty(display, checkWindow, check) != checkWindow ||
        trap.failed()) {
        return false;
    }
    return atomListHolds(display, root, XInternAtom(display, "_NET_SUPPORTED", False),
                         XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False));
}

std::unique_ptr<Window> Window::open(int width, int height) {
    if (gOpenWindow != nullptr) {
        warning("A window is already open; a second one is not opened.");
        return nullptr;
    }
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    // No version or profile hints: the driver then gives its compatibility context, which the
    // fixed-function drawing needs.
    GLFWwindow* handle = glfwCreateWindow(width, height, "", nullptr, nullptr);
    if (handle == nullptr) {
        return nullptr;
    }
    glfwMakeContextCurrent(handle);
    std::unique_ptr<Window> window(new Window(handle));
    gOpenWindow = window.get();
    return window;
}

Window::Window(GLFWwindow* handle)
    : handle_(handle) {
    glfwSetWindowUserPointer(handle_, this);
    glfwSetWindowCloseCallback(handle_, &Window::onClose);
    glfwSetWindowSizeCallback(handle_, &Window::onSize);
    glfwSetCursorPosCallback(handle_, &Window::onCursorPos);
    glfwSetKeyCallback(handle_, &Window::onKey);
    glfwSetWindowFocusCallback(handle_, &Window::onFocus);
    // Once, from the window system; the focus events keep it from here on.
    focused_ = glfwGetWindowAttrib(handle_, GLFW_FOCUSED) == GLFW_TRUE;
}

Window::~Window() {
    if (gOpenWindow == this) {
        gOpenWindow = nullptr;
    }
    if (handle_ == nullptr) {
        return; // already gone with terminate()
    }
    if (gCallbackDepth > 0) {
        // GLFW is still inside this window's event; the window goes with the process.
        glfwSetWindowUserPointer(handle_, nullptr);
        return;
    }
    if (glfwGetCurrentContext() == handle_) {
        glfwMakeContextCurrent(nullptr);
    }
    glfwDestroyWindow(handle_);
}

void Window::setTitle(const std::string& title) {
    glfwSetWindowTitle(handle_, title.c_str());
}

void Window::setPosition(int x, int y) {
    glfwSetWindowPos(handle_, x, y);
}

void Window::position(int& x, int& y) const {
    glfwGetWindowPos(handle_, &x, &y);
}

FrameExtents Window::frameExtents() const {
    FrameExtents frame;
    glfwGetWindowFrameSize(handle_, &frame.left, &frame.top, &frame.right, &frame.bottom);
    return frame;
}

void Window::clientSize(int& width, int& height) const {
    glfwGetWindowSize(handle_, &width, &height);
}

void Window::setClientSize(int width, int height) {
    if (glfwGetWindowAttrib(handle_, GLFW_ICONIFIED) == GLFW_TRUE) {
        return;
    }
    int currentWidth = 0;
    int currentHeight = 0;
    clientSize(currentWidth, currentHeight);
    const bool outstanding =
        requestedWidth_ >= 0 && (requestedWidth_ != width || requestedHeight_ != height);
    if (currentWidth == width && currentHeight == height && !outstanding) {
        return;
    }
    glfwSetWindowSize(handle_, width, height);
    requestedWidth_ = width;
    requestedHeight_ = height;
    // The size query is a round trip, so it sees the resize once the X server has carried it
    // out. Without a window manager in between that is now; otherwise the resize event brings
    // the size that the window manager granted.
    deliverSize();
}

void Window::reportSize() {
    reportedWidth_ = -1;
    reportedHeight_ = -1;
    deliverSize();
}

void Window::setFullscreenState(bool fullscreen) {
    ::Display* display = glfwGetX11Display();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = glfwGetX11Window(handle_);
    event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    constexpr long kRemove = 0;
    constexpr long kAdd = 1;
    constexpr long kFromApplication = 1;
    event.xclient.data.l[0] = fullscreen ? kAdd : kRemove;
    event.xclient.data.l[1] =
        static_cast<long>(XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False));
    event.xclient.data.l[2] = 0;
    event.xclient.data.l[3] = kFromApplication;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureNotifyMask | SubstructureRedirectMask, &event);
    XFlush(display);
}

void Window::setDecorated(bool decorated) {
    glfwSetWindowAttrib(handle_, GLFW_DECORATED, decorated ? GLFW_TRUE : GLFW_FALSE);
    // The hint is a window property; sent now, the window manager restyles the window at once
    // rather than with the next request that happens to flush.
    XFlush(glfwGetX11Display());
}

bool Window::decorated() const {
    return glfwGetWindowAttrib(handle_, GLFW_DECORATED) == GLFW_TRUE;
}

void Window::setCursorVisible(bool visible) {
    glfwSetInputMode(handle_, GLFW_CURSOR, visible ? GLFW_CURSOR_NORMAL : GLFW_CURSOR_HIDDEN);
}

bool Window::cursorVisible() const {
    return glfwGetInputMode(handle_, GLFW_CURSOR) == GLFW_CURSOR_NORMAL;
}

void Window::swapBuffers() {
    glfwSwapBuffers(handle_);
}

void Window::setSwapInterval(int interval) {
    glfwSwapInterval(interval);
}

unsigned long Window::nativeHandle() const {
    return static_cast<unsigned long>(glfwGetX11Window(handle_));
}

void Window::setCloseCallback(CloseCallback callback) {
    close_ = std::move(callback);
}

void Window::setSizeCallback(SizeCallback callback) {
    size_ = std::move(callback);
    reportedWidth_ = -1;
    reportedHeight_ = -1;
    deliverSize();
}

void Window::setMousePosCallback(MousePosCallback callback) {
    mousePos_ = std::move(callback);
    double x = 0.0;
    double y = 0.0;
    glfwGetCursorPos(handle_, &x, &y);
    runCallback(mousePos_, static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
}

void Window::setKeyCallback(KeyCallback callback) {
    key_ = std::move(callback);
}

void Window::deliverSize() {
    if (!size_) {
        return;
    }
    int width = 0;
    int height = 0;
    clientSize(width, height);
    if (width == requestedWidth_ && height == requestedHeight_) {
        requestedWidth_ = -1; // answered
        requestedHeight_ = -1;
    }
    if (width == reportedWidth_ && height == reportedHeight_) {
        return;
    }
    reportedWidth_ = width;
    reportedHeight_ = height;
    runCallback(size_, width, height);
}

void Window::onClose(GLFWwindow* handle) {
    // GLFW has set the window's close flag; clearing it first keeps the request from
    // standing once the callback has decided.
    glfwSetWindowShouldClose(handle, GLFW_FALSE);
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(handle));
    if (self != nullptr) {
        runCallback(self->close_);
    }
}

void Window::onSize(GLFWwindow* handle, int width, int height) {
    // Resize events can be queued behind a resize that setClientSize has already reported;
    // the live size, reported once, keeps the callback from seeing a size that has passed.
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(handle));
    if (self == nullptr) {
        return;
    }
    self->deliverSize();
    if (self->reportedWidth_ != width || self->reportedHeight_ != height) {
        // The event announced a size the window does not have yet: a window manager tells
        // the new size (a synthetic event) before it resizes, and the real event that follows
        // brings no change that GLFW would pass on. Until the window has the announced size,
        // or for a second at most, pollEvents looks again.
        self->announcedWidth_ = width;
        self->announcedHeight_ = height;
        self->announcedUntil_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
}

void Window::checkAnnouncedSize() {
    if (announcedWidth_ < 0) {
        return;
    }
    deliverSize();
    if ((reportedWidth_ == announcedWidth_ && reportedHeight_ == announcedHeight_) ||
        std::chrono::steady_clock::now() > announcedUntil_) {
        announcedWidth_ = -1;
        announcedHeight_ = -1;
    }
}

void Window::onFocus(GLFWwindow* handle, int focused) {
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(handle));
    if (self != nullptr) {
        self->focused_ = focused == GLFW_TRUE;
    }
}

void Window::onCursorPos(GLFWwindow* handle, double x, double y) {
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(handle));
    if (self != nullptr) {
        runCallback(self->mousePos_, static_cast<int>(std::floor(x)),
                    static_cast<int>(std::floor(y)));
    }
}

void Window::onKey(GLFWwindow* handle, int key, int scancode, int action, int) {
    auto* self = static_cast<Window*>(glfwGetWindowUserPointer(handle));
    if (self == nullptr || action == GLFW_REPEAT || !self->key_) {
        return;
    }
    std::string_view layoutCharacter;
    if (isPrintableKey(key)) {
        const char* name = glfwGetKeyName(key, scancode);
        if (name != nullptr) {
            layoutCharacter = name;
        }
    }
    const int code = legacyKeyCode(key, layoutCharacter);
    if (code != kKeyUnknown) {
        runCallback(self->key_, code, action == GLFW_PRESS ? kPress : kRelease);
    }
}

} // namespace lumo::window
