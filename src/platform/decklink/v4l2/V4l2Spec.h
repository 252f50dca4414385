// How a V4L2 capture card is named in LUMO_DEVICES: "v4l2:" and the node's path or the card's
// name, optionally followed by " audio=" and the ALSA device its sound comes from (by default
// the one sysfs pairs with the node), or " audio=off" for none:
//   v4l2:/dev/video0
//   v4l2:USB3 Video
//   v4l2:/dev/video2 audio=hw:CARD=C4K,DEV=0
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumo::decklink {

struct V4l2Spec {
    std::string node;                 // a path (starting with '/') or a card's name
    std::optional<std::string> audio; // an ALSA device; unset: the paired one
    bool audioOff = false;
    // How the card is named to the user: the node or name as given.
    const std::string& text() const { return node; }
};

// The card the text after "v4l2:" names, or nothing with the reason.
std::optional<V4l2Spec> parseV4l2Spec(std::string_view text, std::string& error);

} // namespace lumo::decklink
