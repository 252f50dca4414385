/*
 * Lists video capture nodes and finds the ALSA card that belongs to one, using directory entries,
 * links and small files under the sysfs root. Both searches pick numbered entries out of a class
 * directory and sort them by number, so results do not depend on the order the directory is read
 * in. Pairing resolves the node and each sound card to a device directory and compares the two
 * paths.
 */
#include "platform/decklink/v4l2/V4l2Sysfs.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lumo::decklink {
namespace {

namespace fs = std::filesystem;

// The number after a prefix ("video12" with "video" is 12), or -1.
int numberAfter(const std::string& name, const std::string& prefix) {
    // Only digits may follow the prefix: "video" and "video1a" both give -1. The limit is tested
    // before each digit is added, so the int cannot overflow.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) {
        return -1;
    }
    int number = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || number > 100000) {
            return -1;
        }
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

// A file that cannot be opened gives an empty string, which pairedSound() takes as a card without
// an id.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

// The physical device a class entry belongs to: for a USB interface ("1-1:1.0") the USB device
// above it, so that a grabber's video and sound interfaces meet; for anything else the device
// itself. Empty when the entry has no device.
fs::path physicalDevice(const fs::path& classEntry) {
    std::error_code error;
    // Resolving the link yields one absolute path per device, so two entries can be compared by
    // path; a missing link sets error instead of throwing.
    const fs::path device = fs::canonical(classEntry / "device", error);
    if (error) {
        return {};
    }
    const std::string name = device.filename().string();
    return name.find(':') != std::string::npos ? device.parent_path() : device;
}

} // namespace

std::string sysfsRoot() {
    const char* root = std::getenv("LUMO_SYSFS");
    // A variable set to nothing counts as unset.
    return root != nullptr && *root != '\0' ? root : "/sys";
}

std::string deviceDirectory() {
    const char* dir = std::getenv("LUMO_DEV_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/dev";
}

std::vector<std::string> v4l2NodeCandidates() {
    std::vector<int> numbers;
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(sysfsRoot()) / "class" / "video4linux", error)) {
        const int n = numberAfter(entry.path().filename().string(), "video");
        if (n >= 0) {
            numbers.push_back(n);
        }
    }
    // Only a failure to open the directory leads here; a class that is present but empty gives an
    // empty list.
    if (error) {
        numbers.clear();
        for (int n = 0; n < 64; ++n) {
            numbers.push_back(n);
        }
    }
    // Sorted as numbers, video2 comes before video10.
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::string> nodes;
    for (int n : numbers) {
        nodes.push_back(deviceDirectory() + "/video" + std::to_string(n));
    }
    return nodes;
}

std::optional<PairedSound> pairedSound(const std::string& nodePath) {
    const fs::path root(sysfsRoot());
    // Only the last part of the node's path counts, so /dev/video2 is looked up as video2 whatever
    // directory it is in.
    const fs::path video = root / "class" / "video4linux" / fs::path(nodePath).filename();
    const fs::path device = physicalDevice(video);
    if (device.empty()) {
        return std::nullopt;
    }
    std::vector<std::pair<int, fs::path>> cards;
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(root / "class" / "sound", error)) {
        const int n = numberAfter(entry.path().filename().string(), "card");
        if (n >= 0) {
            cards.emplace_back(n, entry.path());
        }
    }
    // Pairs sort by card number first, so the lowest matching card wins.
    std::sort(cards.begin(), cards.end());
    for (const auto& [number, path] : cards) {
        // The entry pcmC1D0c is the capture side of card 1's device 0, the same device the name
        // built below opens; a card that only plays has none.
        const bool capture =
            fs::exists(root / "class" / "sound" / ("pcmC" + std::to_string(number) + "D0c"));
        if (!capture || physicalDevice(path) != device) {
            continue;
        }
        PairedSound sound;
        sound.card = number;
        sound.id = firstLine(path / "id");
        // An id of C4K gives plughw:CARD=C4K,DEV=0, and card 1 without an id gives plughw:1,0. The
        // plug layer converts where the hardware lacks the format V4l2Sound asks for.
        sound.device = sound.id.empty() ? "plughw:" + std::to_string(number) + ",0"
                                        : "plughw:CARD=" + sound.id + ",DEV=0";
        return sound;
    }
    return std::nullopt;
}

} // namespace lumo::decklink
