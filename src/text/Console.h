// The on-screen console: the newest feedback lines at the top left over a translucent band,
// each living 10 seconds, sliding up when older ones leave; and the statistics texts, each on
// its own translucent box, while statistics are shown. Main thread only.
#pragma once

#include "app/Timer.h"
#include "text/StaticText.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumo {

struct ConsoleMessage {
    Timer timer; // started when the message was added
    std::string text;
    float y = -1.0f; // offset within the stack in text units; -1 before the first draw
};

class Console {
public:
    // The process's console, created on first use and never destroyed.
    static Console& instance();

    void addMessage(std::string text);
    void addStaticText(std::shared_ptr<StaticText> text);
    // Once per presented frame, after the picture and before the buffer swap.
    void draw();

    // The drawing area text positions refer to, in pixels; written by the presenter.
    int areaWidth = 0;
    int areaHeight = 0;
    bool showStatistics = false;

    // Read by tests and by the parts that report through the console.
    const std::vector<ConsoleMessage>& allMessages() const { return messages; }
    std::uint32_t firstVisibleMessage() const { return firstVisible; }
    float bandHeight() const { return backgroundHeight; }
    const std::vector<std::shared_ptr<StaticText>>& statisticsTexts() const { return staticTexts; }

private:
    Console() = default;

    std::vector<ConsoleMessage> messages;
    std::vector<std::shared_ptr<StaticText>> staticTexts;
    std::uint32_t firstVisible = 0;
    float backgroundHeight = 0.0f;
};

} // namespace lumo
