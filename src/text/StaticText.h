// A line (or a few lines) of text at a fixed position that its owner rewrites at will and the
// console draws while statistics are shown. The owner may write from another thread than the
// one that draws (the audio statistics are written on the capture thread), so the text is
// replaced and read under a guard of its own: a draw never sees a string being replaced.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace lumo {

class StaticText {
public:
    // Position in text units (half pixels of the drawing area) of the first line's baseline.
    StaticText(float x, float y)
        : x(x)
        , y(y) {}

    StaticText(const StaticText&) = delete;
    StaticText& operator=(const StaticText&) = delete;

    // Any thread. The string is swapped in under the guard; the old one is freed after it.
    void setText(std::string text);
    // Any thread: a copy of the current text, into `out` (whose storage is reused).
    void copyText(std::string& out) const;
    std::string text() const;

    const float x;
    const float y;

private:
    mutable std::mutex guard_;
    // Written by the owner's thread, read by the drawing thread, both only under `guard`.
    std::string current_;
};

} // namespace lumo
