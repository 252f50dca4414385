// The on-screen console: the newest feedback lines at the top left over a translucent band,
// each living 10 seconds, sliding up when older ones leave; and the statistics texts, each on
// its own translucent box, while statistics are shown. Main thread only.
#pragma once

#include "base/Timer.h"
#include "text/StaticText.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumo {

struct ConsoleMessage {
    Timer timer; // started when the message was added
    std::string text;
    float y = -1.0f; // offset within the stack in text units; -1 before the first draw
};

class Console {
public:
    static constexpr std::size_t kMaxMessages = 5;
    static constexpr double kMessageLifeMicroseconds = 10000000.0;
    static constexpr float kMessageX = 25.0f;
    static constexpr float kBaselineOffset = 46.0f; // from a message's offset to its baseline
    static constexpr float kSlotHeight = 47.0f;     // 45 + 2
    static constexpr float kBandPadding = 14.0f;    // band below the last slot
    static constexpr float kEasing = 0.2f;          // share of the distance covered per frame
    static constexpr float kBandShrink = 0.6f;
    static constexpr float kBandVanish = 0.2f;

    // One message as laid out for a frame: its text and baseline, at x = kMessageX.
    struct Line {
        const std::string* text = nullptr; // into the message list; valid until the next add
        float baseline = 0.0f;
    };
    // The lines shown in one frame: the status line first when there is one, then the messages,
    // oldest first.
    struct Frame {
        std::array<Line, kMaxMessages + 1> lines{};
        std::size_t count = 0;
    };

    // The process's console, created on first use and never destroyed. The program uses only
    // this one; a console made separately (as tests do) is the same thing drawn into its own
    // area.
    static Console& instance();
    Console() = default;
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // A new line with a freshly started timer. Nothing is logged.
    void addMessage(std::string text);
    // A line that stays at the top, above the messages, until it is replaced or cleared (an empty
    // text): a state that lasts, such as an input without signal. Nothing is logged.
    void setStatusLine(std::string text) { statusLine_ = std::move(text); }
    const std::string& statusLine() const { return statusLine_; }
    // Drawn, in order of registration, while statistics are shown; kept to the end of the run.
    void addStaticText(std::shared_ptr<StaticText> text);
    // Once per presented frame, after the picture and before the buffer swap: the band (at the
    // height worked out in the previous frame), the visible messages, then the statistics
    // panel if shown, into the framebuffer and viewport in force. It sets the state it draws
    // with itself (no program, unit 0 active with 2-D texturing and modulation, opaque white,
    // identity matrices, blending on), so it draws the same whatever the
    // passes before it left; it leaves blending disabled, unit 0 active and no texture bound.
    void draw();
    // The statistics display on or off (the toggleStatistics action). No message.
    void toggleStatistics() { showStatistics = !showStatistics; }

    // The message part of draw without drawing: moves past messages pushed out or expired,
    // eases each visible message towards its slot, works out the next frame's band height and
    // returns what this frame shows. draw calls it once per frame; all motion advances per call.
    Frame layoutMessages();

    // The drawing area text positions refer to, in pixels; written by the presenter.
    int areaWidth = 0;
    int areaHeight = 0;
    bool showStatistics = false;

    // Read by tests and by the parts that report through the console.
    const std::vector<ConsoleMessage>& allMessages() const { return messages_; }
    std::uint32_t firstVisibleMessage() const { return firstVisible_; }
    float bandHeight() const { return backgroundHeight_; }
    const std::vector<std::shared_ptr<StaticText>>& statisticsTexts() const { return staticTexts_; }

private:
    void drawTranslucentQuad(float left, float top, float right, float bottom);
    void drawStatistics();

    std::vector<ConsoleMessage> messages_;
    std::string statusLine_;
    std::vector<std::shared_ptr<StaticText>> staticTexts_;
    std::uint32_t firstVisible_ = 0;
    float backgroundHeight_ = 0.0f;
    // A static text's content for one frame: measured and drawn from the same copy. Its
    // storage is reused from frame to frame.
    std::string staticTextCopy_;
};

} // namespace lumo
