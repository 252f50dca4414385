#include "text/StaticText.h"

#include <utility>

namespace lumo {

void StaticText::setText(std::string text) {
    {
        const std::lock_guard<std::mutex> lock(guard_);
        current_.swap(text);
    }
    // `text` now holds the replaced string, freed here, outside the guard.
}

void StaticText::copyText(std::string& out) const {
    const std::lock_guard<std::mutex> lock(guard_);
    out.assign(current_);
}

std::string StaticText::text() const {
    const std::lock_guard<std::mutex> lock(guard_);
    return current_;
}

} // namespace lumo
