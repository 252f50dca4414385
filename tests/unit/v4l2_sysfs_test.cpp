// Finding a capture card's sound in a sysfs tree laid out as the kernel lays it out, and the
// V4L2 entry of LUMO_DEVICES.
#include "fixtures/ScopedEnv.h"
#include "fixtures/ScratchDir.h"
#include "platform/decklink/v4l2/V4l2List.h"
#include "platform/decklink/v4l2/V4l2Spec.h"
#include "platform/decklink/v4l2/V4l2Sysfs.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace lumo::decklink {
namespace {

namespace fs = std::filesystem;

// Two USB grabbers on one controller, one with a sound interface and one without, a headset
// with sound of its own on the same controller, and a sound card of the grabber that only
// plays (no capture device).
class V4l2Sysfs : public testing::Test {
protected:
    void SetUp() override {
        const fs::path usb = root_ / "devices/pci0000:00/0000:00:14.0/usb1";
        entry("class/video4linux/video0", usb / "1-1/1-1:1.0");
        entry("class/video4linux/video1", usb / "1-1/1-1:1.0"); // the metadata node
        entry("class/video4linux/video4", usb / "1-2/1-2:1.0");
        entry("class/sound/card1", usb / "1-3/1-3:1.0", "Headset");
        entry("class/sound/card2", usb / "1-1/1-1:1.2", "C4K");
        entry("class/sound/card3", usb / "1-2/1-2:1.3", "Playback");
        fs::create_directories(root_ / "class/sound/pcmC1D0c");
        fs::create_directories(root_ / "class/sound/pcmC2D0c");
        fs::create_directories(root_ / "class/sound/pcmC3D0p");
    }

    // A class entry whose device link points at the device's directory, with an id file.
    void entry(const char* name, const fs::path& device, const char* id = nullptr) {
        const fs::path dir = root_ / name;
        fs::create_directories(dir);
        fs::create_directories(device);
        fs::create_directory_symlink(fs::relative(device, dir), dir / "device");
        if (id != nullptr) {
            std::ofstream(dir / "id") << id << "\n";
        }
    }

    test::ScratchDir scratch_;
    fs::path root_ = scratch_.path() / "sys";
    test::ScopedEnv sysfs_{"LUMO_SYSFS", root_.c_str()};
};

TEST_F(V4l2Sysfs, ACardsSoundIsTheCaptureDeviceOnTheSameUsbDevice) {
    const std::optional<PairedSound> sound = pairedSound("/dev/video0");
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->card, 2);
    EXPECT_EQ(sound->device, "plughw:CARD=C4K,DEV=0");
    // The card whose only sound device plays, and a node sysfs does not know: no sound.
    EXPECT_FALSE(pairedSound("/dev/video4"));
    EXPECT_FALSE(pairedSound("/dev/video9"));
    EXPECT_EQ(v4l2NodeCandidates(),
              (std::vector<std::string>{"/dev/video0", "/dev/video1", "/dev/video4"}));
}

TEST(V4l2Spec, ANodeOrANameWithTheSoundItTakes) {
    struct Case {
        const char* text;
        std::optional<std::string> node;
        std::optional<std::string> audio;
        bool audioOff = false;
    };
    const Case cases[] = {
        {"/dev/video0", "/dev/video0", std::nullopt},
        {" USB3 Video ", "USB3 Video", std::nullopt},
        {"Cam Link 4K audio=hw:CARD=C4K,DEV=0", "Cam Link 4K", "hw:CARD=C4K,DEV=0"},
        {"/dev/video2 AUDIO=off", "/dev/video2", std::nullopt, true},
        {"", std::nullopt, std::nullopt},
        {"/dev/video0 audio=", std::nullopt, std::nullopt},
        {"audio=hw:1", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::optional<V4l2Spec> spec = parseV4l2Spec(c.text, error);
        ASSERT_EQ(spec.has_value(), c.node.has_value()) << error;
        if (spec) {
            EXPECT_EQ(spec->node, *c.node);
            EXPECT_EQ(spec->audio, c.audio);
            EXPECT_EQ(spec->audioOff, c.audioOff);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    EXPECT_EQ(shellQuoted("v4l2:Bob's Card"), "'v4l2:Bob'\\''s Card'");
}

} // namespace
} // namespace lumo::decklink
