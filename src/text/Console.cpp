#include "text/Console.h"

#include "text/Font.h"

#include <GL/glew.h>
#include <utility>

namespace lumo {

Console& Console::instance() {
    // Never destroyed: owners of static texts may still use it while the process ends.
    static Console* const console = new Console();
    return *console;
}

void Console::addMessage(std::string text) {
    ConsoleMessage& message = messages_.emplace_back();
    message.text = std::move(text);
}

void Console::addStaticText(std::shared_ptr<StaticText> text) {
    staticTexts_.push_back(std::move(text));
}

Console::Frame Console::layoutMessages() {
    Frame frame;
    const auto count = static_cast<std::uint32_t>(messages_.size());
    // A sixth message pushes the oldest out at once, whatever its age.
    if (count - firstVisible_ > kMaxMessages) {
        firstVisible_ = count - static_cast<std::uint32_t>(kMaxMessages);
    }
    // The status line holds the first slot; the messages' offsets count from below it.
    float top = 0.0f;
    if (!statusLine_.empty()) {
        frame.lines[frame.count++] = Line{&statusLine_, kBaselineOffset};
        top = kSlotHeight;
    }
    float slot = 0.0f;
    for (std::uint32_t i = firstVisible_; i < count; ++i) {
        ConsoleMessage& m = messages_[i];
        // A message drawn before eases towards its slot; a new one takes it at once.
        if (m.y >= 0.0f) {
            slot = m.y + kEasing * (slot - m.y);
        }
        m.y = slot;
        frame.lines[frame.count++] = Line{&m.text, top + m.y + kBaselineOffset};
        if (m.timer.elapsedMicroseconds() > kMessageLifeMicroseconds) {
            // Drawn in this frame, gone from the next; the next message eases into its slot.
            firstVisible_ = i + 1;
        } else {
            slot = m.y + kSlotHeight;
        }
    }
    if (top + slot != 0.0f) {
        backgroundHeight_ = top + slot + kBandPadding;
    } else if (backgroundHeight_ > kBandVanish) {
        backgroundHeight_ *= kBandShrink;
    } else {
        backgroundHeight_ = 0.0f;
    }
    return frame;
}

void Console::drawTranslucentQuad(float left, float top, float right, float bottom) {
    glColor4f(0.0f, 0.0f, 0.0f, 0.5f);
    glBegin(GL_QUADS);
    glVertex2f(left, top);
    glVertex2f(right, top);
    glVertex2f(right, bottom);
    glVertex2f(left, bottom);
    glEnd();
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
}

void Console::draw() {
    // The state the text and the boxes are drawn with, whatever the passes before left:
    // the fixed-function pipeline on unit 0 with 2-D texturing, modulated by an opaque white
    // colour, identity matrices, and blending (with the blend function the font sets when it
    // loads).
    glUseProgramObjectARB(0);
    glActiveTextureARB(GL_TEXTURE0);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glEnable(GL_BLEND);
    glBindTexture(GL_TEXTURE_2D, 0); // the band and the boxes are untextured

    if (backgroundHeight_ > 0.0f) {
        drawTranslucentQuad(-1.0f, 1.0f, 1.0f,
                            1.0f - backgroundHeight_ / static_cast<float>(areaHeight));
    }
    const Frame frame = layoutMessages();
    for (std::size_t i = 0; i < frame.count; ++i) {
        drawText(frame.lines[i].text->c_str(), kMessageX, frame.lines[i].baseline, false, areaWidth,
                 areaHeight);
    }
    if (showStatistics) {
        drawStatistics();
    }

    glDisable(GL_BLEND);
}

void Console::drawStatistics() {
    const auto width = static_cast<float>(areaWidth);
    const auto height = static_cast<float>(areaHeight);
    glPushMatrix();
    // A point of the panel lands at (0.8 (x - 0.25), 0.8 y) in NDC.
    glScalef(0.8f, 0.8f, 1.0f);
    glTranslatef(-0.25f, 0.0f, 0.0f);
    for (const std::shared_ptr<StaticText>& entry : staticTexts_) {
        const std::shared_ptr<StaticText> text = entry; // held for the duration
        text->copyText(staticTextCopy_);
        const bool fontWasLoaded = fontLoaded();
        const TextExtent extent =
            drawText(staticTextCopy_.c_str(), text->x, text->y, true, areaWidth, areaHeight);
        if (!fontWasLoaded) {
            // The first load leaves the atlas bound; the box must not be textured with it.
            glBindTexture(GL_TEXTURE_2D, 0);
        }
        drawTranslucentQuad(text->x / width - 1.0f - 0.01f,
                            1.0f - (text->y - 32.0f) / height + 0.01f, extent.maxLeft + 0.01f,
                            extent.minTop - 0.02f);
        drawText(staticTextCopy_.c_str(), text->x, text->y, false, areaWidth, areaHeight);
    }
    glPopMatrix();
}

} // namespace lumo
