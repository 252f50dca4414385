// Finding capture cards and their sound through sysfs: the V4L2 nodes the kernel lists, and
// for a node the ALSA card on the same USB device (a grabber's sound is a second interface of
// the same device) or the same PCI device. Reads files only; any thread.
//
// The tree is read from LUMO_SYSFS when it is set (a tree made by a test), else from /sys, and
// the nodes are looked for in LUMO_DEV_DIR when it is set, else in /dev.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumo::decklink {

// The sysfs root and the device directory in use.
std::string sysfsRoot();
std::string deviceDirectory();

// The nodes of class video4linux as /dev/videoN, in the order of N; when the class cannot be
// read, /dev/video0 to /dev/video63 (whoever opens them finds out which exist).
std::vector<std::string> v4l2NodeCandidates();

struct PairedSound {
    int card = -1;      // the ALSA card's number
    std::string id;     // its id ("Capture", "C4K")
    std::string device; // the ALSA device to capture from: "plughw:CARD=<id>,DEV=0"
};

// The ALSA card with a capture device that sits on the same USB device (or PCI device) as the
// node, or nothing.
std::optional<PairedSound> pairedSound(const std::string& nodePath);

} // namespace lumo::decklink
