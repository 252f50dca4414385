#include "platform/decklink/v4l2/V4l2Spec.h"

#include "base/stuff.h"

namespace lumo::decklink {

std::optional<V4l2Spec> parseV4l2Spec(std::string_view text, std::string& error) {
    V4l2Spec spec;
    const std::string lower = lowerCase(text);
    // The option is the last word: a card's name may hold spaces, an ALSA device none. Text
    // that starts with the option names no card.
    std::size_t option = lower.rfind(" audio=");
    std::size_t valueAt = option + 7;
    if (lower.starts_with("audio=")) {
        option = 0;
        valueAt = 6;
    }
    std::string_view node = text;
    if (option != std::string::npos) {
        const std::string_view device = trimmed(text.substr(valueAt));
        node = text.substr(0, option);
        if (device.empty() || device.find(' ') != std::string_view::npos) {
            error = "audio= takes an ALSA capture device (audio=hw:CARD=NAME,DEV=0) or off";
            return std::nullopt;
        }
        if (trimmed(std::string_view(lower).substr(valueAt)) == "off") {
            spec.audioOff = true;
        } else {
            spec.audio = std::string(device);
        }
    }
    node = trimmed(node);
    if (node.empty()) {
        error = "name the capture node (v4l2:/dev/video0) or the card (v4l2:CARD NAME)";
        return std::nullopt;
    }
    spec.node = std::string(node);
    return spec;
}

} // namespace lumo::decklink
