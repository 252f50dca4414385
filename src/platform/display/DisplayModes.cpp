#include "platform/display/DisplayModes.h"

#include <algorithm>
#include <cmath>
#include <memory>

// Last: Xlib defines macros (None, Status, Bool) that can break headers included after it.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace lumo::display {

unsigned refreshHz(std::uint64_t dotClockHz, unsigned hTotal, unsigned vTotal,
                   std::uint64_t modeFlags) {
    std::uint64_t numerator = dotClockHz;
    std::uint64_t denominator = std::uint64_t{hTotal} * vTotal;
    if (numerator == 0 || denominator == 0) {
        return 0;
    }
    // Exact integer arithmetic, so that a rate just below a whole number (59.94) is never
    // rounded up by a floating-point quotient.
    if ((modeFlags & RR_Interlace) != 0) {
        numerator *= 2;
    }
    if ((modeFlags & RR_DoubleScan) != 0) {
        denominator *= 2;
    }
    return static_cast<unsigned>(numerator / denominator);
}

bool modeSuits(const DisplayMode& mode, unsigned width, unsigned height, unsigned rate) {
    return rate != 0 && mode.refreshHz != 0 && mode.bitsPerPixel == 32 && mode.width == width &&
           mode.height == height && mode.refreshHz % rate == 0;
}

ModeSelection selectDisplayMode(const std::vector<DisplayMode>& modes, unsigned width,
                                unsigned height, unsigned rate) {
    ModeSelection selection;
    for (const DisplayMode& mode : modes) {
        if (modeSuits(mode, width, height, rate)) {
            selection.matches.push_back(mode);
            selection.chosen = mode;
        }
    }
    return selection;
}

namespace {

// Catches the X errors of the requests made while it lives, instead of Xlib's default handler,
// which ends the process: a mode can vanish or be refused between reading and setting it.
// Error handlers are process-wide; X is used on the main thread only, and the previous handler
// is back in place when the trap goes.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display)
        : display_(display) {
        XSync(display_, False); // earlier errors belong to the previous handler
        errorCode() = 0;
        previous_ = XSetErrorHandler(&ErrorTrap::record);
    }
    ~ErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Whether any request so far failed; waits until the server has processed them.
    bool failed() {
        XSync(display_, False);
        return errorCode() != 0;
    }

private:
    static int& errorCode() {
        static int code = 0; // written by the handler, on the main thread inside XSync
        return code;
    }
    static int record(Display*, XErrorEvent* event) {
        errorCode() = event->error_code;
        return 0;
    }

    Display* display_;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

struct ResourcesDeleter {
    void operator()(XRRScreenResources* resources) const { XRRFreeScreenResources(resources); }
};
struct OutputInfoDeleter {
    void operator()(XRROutputInfo* info) const { XRRFreeOutputInfo(info); }
};
struct CrtcInfoDeleter {
    void operator()(XRRCrtcInfo* info) const { XRRFreeCrtcInfo(info); }
};
using Resources = std::unique_ptr<XRRScreenResources, ResourcesDeleter>;
using OutputInfo = std::unique_ptr<XRROutputInfo, OutputInfoDeleter>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, CrtcInfoDeleter>;

// The output whose modes are handled, and the CRTC that drives it.
struct Target {
    RROutput output = 0;
    OutputInfo info;
    RRCrtc crtc = 0;
};

// The primary output when it is connected and on, else the first connected output that is on.
std::optional<Target> findTarget(Display* display, XRRScreenResources* resources) {
    std::vector<RROutput> candidates;
    if (const RROutput primary = XRRGetOutputPrimary(display, DefaultRootWindow(display));
        primary != 0) {
        candidates.push_back(primary);
    }
    candidates.insert(candidates.end(), resources->outputs,
                      resources->outputs + resources->noutput);
    for (const RROutput output : candidates) {
        OutputInfo info(XRRGetOutputInfo(display, resources, output));
        if (info && info->connection == RR_Connected && info->crtc != 0) {
            Target target;
            target.output = output;
            target.crtc = info->crtc;
            target.info = std::move(info);
            return target;
        }
    }
    return std::nullopt;
}

const XRRModeInfo* findModeInfo(const XRRScreenResources* resources, RRMode id) {
    for (int i = 0; i < resources->nmode; ++i) {
        if (resources->modes[i].id == id) {
            return &resources->modes[i];
        }
    }
    return nullptr;
}

bool outputHasMode(const XRROutputInfo& info, RRMode id) {
    return std::find(info.modes, info.modes + info.nmode, id) != info.modes + info.nmode;
}

// The storage bits of one pixel at the screen's depth, as X lays it out in images: 32 for
// depths 24 and 32, 16 for depth 16. The depth itself if the server lists no such format.
unsigned bitsPerPixelOf(Display* display) {
    const int depth = DefaultDepth(display, DefaultScreen(display));
    unsigned bits = static_cast<unsigned>(depth);
    int count = 0;
    if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count); formats != nullptr) {
        for (int i = 0; i < count; ++i) {
            if (formats[i].depth == depth) {
                bits = static_cast<unsigned>(formats[i].bits_per_pixel);
            }
        }
        XFree(formats);
    }
    return bits;
}

DisplayMode toDisplayMode(const XRRModeInfo& info, unsigned bitsPerPixel) {
    DisplayMode mode;
    mode.id = info.id;
    mode.width = info.width;
    mode.height = info.height;
    mode.refreshHz = refreshHz(info.dotClock, info.hTotal, info.vTotal, info.modeFlags);
    mode.bitsPerPixel = bitsPerPixel;
    mode.flags = static_cast<unsigned>(info.modeFlags);
    return mode;
}

struct Size {
    int width = 0;
    int height = 0;
};

// The screen's size now. The connection's own record of it is only as fresh as the last
// configuration event it processed, so the root window is asked.
Size screenSize(Display* display) {
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border,
                 &depth);
    return {static_cast<int>(width), static_cast<int>(height)};
}

// The physical size for a screen of width x height pixels, keeping the resolution the server
// reported when the connection was made.
Size screenSizeMm(Display* display, Size pixels) {
    const int screen = DefaultScreen(display);
    auto scale = [](int pixels, int referencePixels, int referenceMm) {
        if (referencePixels <= 0 || pixels == referencePixels) {
            return referenceMm;
        }
        return static_cast<int>(
            std::lround(static_cast<double>(pixels) * referenceMm / referencePixels));
    };
    return {scale(pixels.width, DisplayWidth(display, screen), DisplayWidthMM(display, screen)),
            scale(pixels.height, DisplayHeight(display, screen), DisplayHeightMM(display, screen))};
}

// The size the screen needs so that every CRTC that is on fits, with crtc showing a mode of
// modeWidth x modeHeight.
Size requiredScreenSize(Display* display, XRRScreenResources* resources, RRCrtc crtc,
                        const XRRCrtcInfo& crtcInfo, unsigned modeWidth, unsigned modeHeight) {
    Size needed;
    const bool sideways = (crtcInfo.rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
    needed.width = crtcInfo.x + static_cast<int>(sideways ? modeHeight : modeWidth);
    needed.height = crtcInfo.y + static_cast<int>(sideways ? modeWidth : modeHeight);
    for (int i = 0; i < resources->ncrtc; ++i) {
        if (resources->crtcs[i] == crtc) {
            continue;
        }
        CrtcInfo other(XRRGetCrtcInfo(display, resources, resources->crtcs[i]));
        if (other && other->mode != 0) {
            needed.width = std::max(needed.width, other->x + static_cast<int>(other->width));
            needed.height = std::max(needed.height, other->y + static_cast<int>(other->height));
        }
    }
    return needed;
}

bool setScreenSize(Display* display, Size pixels, Size mm) {
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 0;
    int maxHeight = 0;
    if (XRRGetScreenSizeRange(display, DefaultRootWindow(display), &minWidth, &minHeight, &maxWidth,
                              &maxHeight) == 0) {
        return false;
    }
    if (pixels.width < minWidth || pixels.height < minHeight || pixels.width > maxWidth ||
        pixels.height > maxHeight) {
        return false;
    }
    XRRSetScreenSize(display, DefaultRootWindow(display), pixels.width, pixels.height, mm.width,
                     mm.height);
    return true;
}

// Shows mode (a mode the output supports) on crtc, keeping its position, rotation and outputs.
// The screen grows first where the CRTC would not fit; grown records whether it did.
bool applyMode(Display* display, RRCrtc crtc, RRMode mode, bool& grown) {
    grown = false;
    ErrorTrap trap(display);
    Resources resources(XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display)));
    if (!resources) {
        return false;
    }
    CrtcInfo crtcInfo(XRRGetCrtcInfo(display, resources.get(), crtc));
    const XRRModeInfo* modeInfo = findModeInfo(resources.get(), mode);
    if (!crtcInfo || modeInfo == nullptr || trap.failed()) {
        return false;
    }
    if (crtcInfo->mode == mode) {
        return true;
    }

    const Size screen = screenSize(display);
    const Size needed = requiredScreenSize(display, resources.get(), crtc, *crtcInfo,
                                           modeInfo->width, modeInfo->height);
    if (needed.width > screen.width || needed.height > screen.height) {
        const Size larger{std::max(needed.width, screen.width),
                          std::max(needed.height, screen.height)};
        if (!setScreenSize(display, larger, screenSizeMm(display, larger)) || trap.failed()) {
            return false;
        }
        grown = true;
        // The screen's configuration has moved on; the CRTC request quotes a fresh one.
        resources.reset(XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display)));
        if (!resources) {
            return false;
        }
    }

    const Status status =
        XRRSetCrtcConfig(display, resources.get(), crtc, CurrentTime, crtcInfo->x, crtcInfo->y,
                         mode, crtcInfo->rotation, crtcInfo->outputs, crtcInfo->noutput);
    return status == RRSetConfigSuccess && !trap.failed();
}

} // namespace

XRandRDisplayModes::XRandRDisplayModes(const char* displayName)
    : display_(XOpenDisplay(displayName))
    , ownsDisplay_(true) {
    queryExtension();
}

XRandRDisplayModes::XRandRDisplayModes(_XDisplay* display)
    : display_(display)
    , ownsDisplay_(false) {
    queryExtension();
}

XRandRDisplayModes::~XRandRDisplayModes() {
    restoreDisplayMode();
    if (ownsDisplay_ && display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

void XRandRDisplayModes::queryExtension() {
    if (display_ == nullptr) {
        return;
    }
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    randrSupported_ = XRRQueryExtension(display_, &eventBase, &errorBase) != 0 &&
                      XRRQueryVersion(display_, &major, &minor) != 0 &&
                      (major > 1 || (major == 1 && minor >= 3));
}

bool XRandRDisplayModes::currentMode(DisplayMode& mode) {
    if (!available()) {
        return false;
    }
    ErrorTrap trap(display_);
    Resources resources(XRRGetScreenResourcesCurrent(display_, DefaultRootWindow(display_)));
    if (!resources) {
        return false;
    }
    const std::optional<Target> target = findTarget(display_, resources.get());
    if (!target) {
        return false;
    }
    CrtcInfo crtcInfo(XRRGetCrtcInfo(display_, resources.get(), target->crtc));
    if (!crtcInfo || crtcInfo->mode == 0) {
        return false;
    }
    const XRRModeInfo* info = findModeInfo(resources.get(), crtcInfo->mode);
    if (info == nullptr || trap.failed()) {
        return false;
    }
    mode = toDisplayMode(*info, bitsPerPixelOf(display_));
    return true;
}

std::vector<DisplayMode> XRandRDisplayModes::modes() {
    std::vector<DisplayMode> list;
    if (!available()) {
        return list;
    }
    ErrorTrap trap(display_);
    // The full query: the server looks for modes of newly attached monitors first, as a list
    // of every mode the display supports should.
    Resources resources(XRRGetScreenResources(display_, DefaultRootWindow(display_)));
    if (!resources) {
        return list;
    }
    const std::optional<Target> target = findTarget(display_, resources.get());
    if (!target) {
        return list;
    }
    const unsigned bitsPerPixel = bitsPerPixelOf(display_);
    for (int i = 0; i < target->info->nmode; ++i) {
        if (const XRRModeInfo* info = findModeInfo(resources.get(), target->info->modes[i])) {
            list.push_back(toDisplayMode(*info, bitsPerPixel));
        }
    }
    if (trap.failed()) {
        list.clear();
    }
    return list;
}

bool XRandRDisplayModes::setMode(const DisplayMode& mode) {
    if (!available() || mode.id == 0) {
        return false;
    }
    RRCrtc crtc = 0;
    RRMode before = 0;
    {
        ErrorTrap trap(display_);
        Resources resources(XRRGetScreenResourcesCurrent(display_, DefaultRootWindow(display_)));
        if (!resources) {
            return false;
        }
        const std::optional<Target> target = findTarget(display_, resources.get());
        if (!target || !outputHasMode(*target->info, mode.id)) {
            return false;
        }
        CrtcInfo crtcInfo(XRRGetCrtcInfo(display_, resources.get(), target->crtc));
        if (!crtcInfo || trap.failed()) {
            return false;
        }
        crtc = target->crtc;
        before = crtcInfo->mode;
    }
    if (before == mode.id) {
        return true; // nothing to change, nothing to undo
    }

    const bool firstChange = !saved_;
    const Size screen = screenSize(display_);
    if (firstChange) {
        const Size mm = screenSizeMm(display_, screen);
        saved_ = Saved{crtc, before, screen.width, screen.height, mm.width, mm.height};
    }
    bool grown = false;
    if (applyMode(display_, crtc, mode.id, grown)) {
        return true;
    }
    // Refused: leave the display as it was found.
    if (grown) {
        ErrorTrap trap(display_);
        setScreenSize(display_, screen, screenSizeMm(display_, screen));
    }
    if (firstChange) {
        saved_.reset();
    }
    return false;
}

bool XRandRDisplayModes::restoreDisplayMode() noexcept {
    if (!saved_ || !available()) {
        return true;
    }
    const Saved saved = *saved_;
    saved_.reset();

    bool grown = false;
    const bool restored = applyMode(display_, saved.crtc, saved.mode, grown);
    // The screen goes back to its former size once the CRTCs fit in it again (a refused
    // request changes nothing).
    const Size original{saved.screenWidth, saved.screenHeight};
    const Size now = screenSize(display_);
    if (now.width != original.width || now.height != original.height) {
        ErrorTrap trap(display_);
        setScreenSize(display_, original, {saved.screenWidthMm, saved.screenHeightMm});
    }
    return restored;
}

namespace {

std::unique_ptr<XRandRDisplayModes>& processInstance() {
    static std::unique_ptr<XRandRDisplayModes> instance; // main thread only
    return instance;
}

} // namespace

XRandRDisplayModes& processDisplayModes() {
    std::unique_ptr<XRandRDisplayModes>& instance = processInstance();
    if (!instance) {
        instance = std::make_unique<XRandRDisplayModes>();
    }
    return *instance;
}

void restoreDisplayMode() noexcept {
    if (const std::unique_ptr<XRandRDisplayModes>& instance = processInstance(); instance) {
        instance->restoreDisplayMode();
    }
}

} // namespace lumo::display
