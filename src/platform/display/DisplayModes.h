// The display modes of the desktop's primary output, over XRandR, and the rule that picks the
// mode whose refresh rate suits a capture frame rate.
//
// The output is the primary output, or the first connected output when none is primary (or the
// primary one is switched off); its modes are enumerated in XRandR's order. A mode is set on
// that output's CRTC, keeping its position, rotation and outputs.
//
// X keeps a mode after the process that set it has ended, so every change is undone
// explicitly: the mode in force before the first change this process made is remembered, and
// restoreDisplayMode() puts it back. The exit path calls it.
//
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct _XDisplay;

namespace lumo::display {

// One mode of the output, as the matching rule sees it.
struct DisplayMode {
    std::uint64_t id = 0; // the XRandR mode (RRMode); 0 for a mode that does not come from X
    unsigned width = 0;
    unsigned height = 0;
    unsigned refreshHz = 0;    // whole hertz, rounded down; 0 when the timings are unknown
    unsigned bitsPerPixel = 0; // storage bits of one pixel at the screen's depth
    unsigned flags = 0;        // XRandR mode flags (sync polarities, interlace, doublescan...)

    friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// The refresh rate of a mode in whole hertz, rounded down: the dot clock in Hz over the pixels
// of one frame. An interlaced mode counts fields (twice the frames), a doublescan mode scans
// each line twice (half the frames). 0 when the dot clock or a total is 0, as for the mode of a
// virtual screen that has no timings.
unsigned refreshHz(std::uint64_t dotClockHz, unsigned hTotal, unsigned vTotal,
                   std::uint64_t modeFlags);

// A mode suits (width, height, rate) when it stores 32 bits per pixel, has exactly that size,
// and its refresh rate is a whole multiple of rate (for rate 24: 24, 48, 72, 120, 144...).
// A mode whose refresh is 0 never suits: 0 is "no known rate", not a multiple of every rate,
// and picking it would give a display whose timing is unknown. A rate of 0 suits nothing.
bool modeSuits(const DisplayMode& mode, unsigned width, unsigned height, unsigned rate);

struct ModeSelection {
    std::vector<DisplayMode> matches;  // every suitable mode, in enumeration order
    std::optional<DisplayMode> chosen; // the last of them; empty when none suits
};

ModeSelection selectDisplayMode(const std::vector<DisplayMode>& modes, unsigned width,
                                unsigned height, unsigned rate);

// What the display-mode handling needs of the display, so that the handling can be tried on
// a list of modes of the caller's making.
class DisplayModeControl {
public:
    virtual ~DisplayModeControl() = default;

    // The mode the output shows now. False when it cannot be determined (no display, no
    // XRandR, no connected output, or the output is switched off).
    virtual bool currentMode(DisplayMode& mode) = 0;

    // The output's modes in enumeration order; empty when they cannot be read.
    virtual std::vector<DisplayMode> modes() = 0;

    // Shows mode (one of modes()) on the output. False when the display refused it.
    virtual bool setMode(const DisplayMode& mode) = 0;
};

// The XRandR implementation, over a connection of its own or one it is lent.
class XRandRDisplayModes final : public DisplayModeControl {
public:
    // Opens its own connection to displayName (null: $DISPLAY) and closes it when destroyed.
    explicit XRandRDisplayModes(const char* displayName = nullptr);
    // Uses display, which must stay open for this object's life; the caller closes it.
    explicit XRandRDisplayModes(_XDisplay* display);
    // Puts back a mode this object changed and has not restored yet.
    ~XRandRDisplayModes() override;
    XRandRDisplayModes(const XRandRDisplayModes&) = delete;
    XRandRDisplayModes& operator=(const XRandRDisplayModes&) = delete;

    // A display with XRandR 1.3 or later (the version that names a primary output).
    bool available() const { return display_ != nullptr && randrSupported_; }

    bool currentMode(DisplayMode& mode) override;
    std::vector<DisplayMode> modes() override;

    // Sets mode on the CRTC of the output, keeping its position, rotation and outputs. Where
    // the CRTC with the new mode would reach past the screen, the screen grows first (within
    // the server's limits). Setting the mode already shown changes nothing. The first change
    // remembers the mode and screen size in force before it. Returns after the server has
    // processed the change.
    bool setMode(const DisplayMode& mode) override;

    // Whether a change is remembered that restoreDisplayMode() would undo.
    bool changed() const { return saved_.has_value(); }

    // Puts back the mode (and screen size) that was in force before the first change this
    // object made, then forgets it: a second call does nothing, and so does a call when
    // nothing was changed. False when a remembered mode could not be put back. Never throws.
    bool restoreDisplayMode() noexcept;

private:
    struct Saved {
        std::uint64_t crtc;
        std::uint64_t mode;
        int screenWidth, screenHeight;
        int screenWidthMm, screenHeightMm;
    };

    void queryExtension();

    _XDisplay* display_ = nullptr;
    bool ownsDisplay_ = false;
    bool randrSupported_ = false;
    std::optional<Saved> saved_; // set by the first change, cleared by a restore
};

// The process's own instance, over a connection of its own opened on first use (to $DISPLAY)
// and kept until the process ends. The display-mode handling uses it.
XRandRDisplayModes& processDisplayModes();

// Puts back the desktop's mode if this process changed it through processDisplayModes().
// Idempotent; does nothing (and opens no connection) when nothing was changed. Never throws.
void restoreDisplayMode() noexcept;

} // namespace lumo::display
