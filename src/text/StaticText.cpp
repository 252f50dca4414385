#include "text/StaticText.h"

#include <utility>

namespace lumo {

void StaticText::setText(std::string text) {
    {
        const std::lock_guard<std::mutex> lock(guard);
        current.swap(text);
    }
    // `text` now holds the replaced string, freed here, outside the guard.
}

void StaticText::copyText(std::string& out) const {
    const std::lock_guard<std::mutex> lock(guard);
    out.assign(current);
}

std::string StaticText::text() const {
    const std::lock_guard<std::mutex> lock(guard);
    return current;
}

} // namespace lumo
