/*
 * Builds the text that lists the capture nodes, with the LUMO_DEVICES setting that selects each
 * one. A first pass opens every candidate path and writes a block for it: the card, its formats
 * with sizes and rates, and the sound paired with it. A second pass joins the blocks and adds the
 * setting by card name. That has to wait until all nodes are read, since only then is it known
 * whether a name is unique.
 */
#include "platform/decklink/v4l2/V4l2List.h"

#include "base/stuff.h"
#include "platform/decklink/v4l2/V4l2Node.h"
#include "platform/decklink/v4l2/V4l2Sysfs.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace lumo::decklink {

// Single quotes keep the shell from expanding anything inside, but cannot contain a single quote
// themselves. Each one therefore closes the quoting, adds an escaped quote and opens it again:
// it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string listV4l2Cards() {
    // Each card's block, and its name, so that only a name no other card has is offered.
    std::vector<std::pair<std::string, std::string>> blocks;
    // Counts opened nodes per card name, so one card with two capture nodes counts twice.
    std::map<std::string, int> names;
    for (const std::string& path : v4l2NodeCandidates()) {
        std::string error;
        std::unique_ptr<V4l2Node> node = V4l2Node::open(path, error);
        if (!node) {
            // Failures are told apart by their text, so this works only while V4l2Node::open
            // reports exactly what strerror gives.
            if (error == std::strerror(ENOENT)) {
                continue; // a number without a node
            }
            // The empty card name keeps the second pass from offering a name for a node that did
            // not open.
            blocks.emplace_back(
                "", formatString("  %s: %s%s\n", path.c_str(), error.c_str(),
                                 error == std::strerror(EACCES)
                                     ? " (the node's group, usually \"video\", must include you)"
                                     : ""));
            continue;
        }
        std::string text;
        const V4l2Node::Capabilities& caps = node->capabilities();
        text += formatString("  %s at %s (%s, %s)\n", caps.card.c_str(), path.c_str(),
                             caps.driver.c_str(), caps.bus.c_str());
        // One line per pixel format: its sizes, each with its rates.
        std::vector<std::uint32_t> order;
        // The map sorts by fourcc value, so order keeps the sequence in which the node first
        // listed each format.
        std::map<std::uint32_t, std::string> lines;
        for (const V4l2Size& size : node->offer(1920, 1080)) {
            if (!lines.contains(size.pixelFormat)) {
                order.push_back(size.pixelFormat);
            }
            std::string& line = lines[size.pixelFormat];
            std::string rates;
            for (const V4l2Rate& rate : size.rates) {
                rates += (rates.empty() ? "" : ", ") + rateText(rate.hertz());
            }
            // Sizes of one format gather on one line, separated by semicolons; a size without
            // rates shows "?".
            line += formatString("%s%dx%d at %s Hz", line.empty() ? "" : "; ", size.width,
                                 size.height, rates.empty() ? "?" : rates.c_str());
        }
        for (const std::uint32_t format : order) {
            text += formatString("      %s%s %s\n", fourccText(format).c_str(),
                                 isConvertibleV4l2Format(format) ? "" : " (not read by Lumo)",
                                 lines[format].c_str());
        }
        if (order.empty()) {
            text += "      no picture formats\n";
        }
        if (const std::optional<PairedSound> sound = pairedSound(path)) {
            text += formatString("      sound: %s (ALSA card %d)\n", sound->device.c_str(),
                                 sound->card);
        } else {
            text += "      sound: none found beside it\n";
        }
        text += "      LUMO_DEVICES=" + shellQuoted("v4l2:" + path) + "\n";
        ++names[caps.card];
        blocks.emplace_back(caps.card, std::move(text));
    }
    std::string text;
    for (const auto& [card, block] : blocks) {
        text += block;
        // A name shared by two nodes is not offered, because findV4l2Node would take the first
        // match and could open the other one. Both are still selectable by path.
        if (!card.empty() && names[card] == 1 && card.find(" audio=") == std::string::npos) {
            text += "      or by its name: LUMO_DEVICES=" + shellQuoted("v4l2:" + card) + "\n";
        }
    }
    return text;
}

} // namespace lumo::decklink
