// The media device's spec strings, how LUMO_DEVICES entries become media devices, and the
// options of a V4L2 card with its ALSA sound up to the point of opening them.
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/media/MediaDevice.h"
#include "platform/decklink/media/MediaSpec.h"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumo::decklink {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Takes the place of isKnownInputFormat, so the parser tests do not depend on which formats the
// installed FFmpeg was built with.
bool fakeFormats(const std::string& name) {
    return name == "v4l2" || name == "alsa" || name == "mpegts";
}

TEST(MediaSpec, ParsesSourcesAndOptions) {
    struct Case {
        const char* text;
        std::string format, location;
        Options options;
        std::optional<std::string> audioFormat, audioLocation;
        Options audioOptions;
        bool loop;
        std::optional<bool> live;
    };
    const Case cases[] = {
        {"clip.mkv", "", "clip.mkv", {}, {}, {}, {}, false, {}},
        {"clip.mkv loop=1", "", "clip.mkv", {}, {}, {}, {}, true, {}},
        // A URL keeps its scheme even when the scheme names a format too.
        {"udp://127.0.0.1:5000 fflags=nobuffer",
         "",
         "udp://127.0.0.1:5000",
         {{"fflags", "nobuffer"}},
         {},
         {},
         {},
         false,
         {}},
        {"mpegts://x", "", "mpegts://x", {}, {}, {}, {}, false, {}},
        // An unknown prefix is part of the location (a path with a colon).
        {"take:1.mov", "", "take:1.mov", {}, {}, {}, {}, false, {}},
        {"\"My Videos/a b.mkv\" live=0", "", "My Videos/a b.mkv", {}, {}, {}, {}, false, false},
        {"v4l2:/dev/video0 input_format=uyvy422 video_size=1280x720 framerate=60 "
         "audio=alsa:hw:1,0 audio.sample_rate=48000 audio.channels=2",
         "v4l2",
         "/dev/video0",
         {{"input_format", "uyvy422"}, {"video_size", "1280x720"}, {"framerate", "60"}},
         "alsa",
         "hw:1,0",
         {{"sample_rate", "48000"}, {"channels", "2"}},
         false,
         {}},
        {"  v4l2:/dev/video1   live=1 ", "v4l2", "/dev/video1", {}, {}, {}, {}, false, true},
        {"in.mp4 audio=\"sound track.wav\"",
         "",
         "in.mp4",
         {},
         "",
         "sound track.wav",
         {},
         false,
         {}},
    };
    // How the pictures are scanned, when the user knows better than the stream says.
    const std::pair<const char*, MediaScan> scans[] = {
        {"a.ts", MediaScan::Auto},
        {"a.ts scan=auto", MediaScan::Auto},
        {"a.ts scan=progressive", MediaScan::Progressive},
        {"a.ts scan=tff", MediaScan::TopFieldFirst},
        {"a.ts scan=bff", MediaScan::BottomFieldFirst}};
    for (const auto& [text, scan] : scans) {
        const MediaSpecResult result = parseMediaSpec(text, fakeFormats);
        ASSERT_TRUE(result.spec.has_value()) << text;
        EXPECT_EQ(result.spec->scan, scan) << text;
        EXPECT_TRUE(result.spec->video.options.empty()) << text;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const MediaSpecResult result = parseMediaSpec(c.text, fakeFormats);
        ASSERT_TRUE(result.spec.has_value()) << result.error;
        const MediaSpec& spec = *result.spec;
        EXPECT_EQ(spec.video.format, c.format);
        EXPECT_EQ(spec.video.location, c.location);
        EXPECT_EQ(spec.video.options, c.options);
        EXPECT_EQ(spec.loop, c.loop);
        EXPECT_EQ(spec.live, c.live);
        ASSERT_EQ(spec.audio.has_value(), c.audioLocation.has_value());
        if (spec.audio) {
            EXPECT_EQ(spec.audio->format, *c.audioFormat);
            EXPECT_EQ(spec.audio->location, *c.audioLocation);
            EXPECT_EQ(spec.audio->options, c.audioOptions);
        }
    }
}

TEST(MediaSpec, RefusesMalformedText) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "no source is named"},
        {"   ", "no source is named"},
        {"\"a.mkv", "a double quote is not closed"},
        {"a.mkv loop", "option \"loop\" is not NAME=VALUE"},
        {"a.mkv =1", "option \"=1\" is not NAME=VALUE"},
        {"a.mkv loop=yes", "loop is 0 or 1, not \"yes\""},
        {"a.mkv live=2", "live is 0 or 1, not \"2\""},
        {"a.mkv scan=interlaced", "scan is auto, progressive, tff or bff, not \"interlaced\""},
        {"a.mkv audio=", "audio= names no source"},
        {"a.mkv audio.=1 audio=b.wav", "names no audio option"},
        {"a.mkv audio.sample_rate=48000", "need a separate audio input"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const MediaSpecResult result = parseMediaSpec(text, fakeFormats);
        EXPECT_FALSE(result.spec.has_value());
        EXPECT_THAT(result.error, HasSubstr(error));
    }
}

// Asks the real FFmpeg, unlike the tests above, so it fails where the library was built without
// V4L2 or ALSA input.
TEST(MediaSpec, FFmpegKnowsTheDevicesAndTheModelNameNamesTheSource) {
    EXPECT_TRUE(isKnownInputFormat("v4l2"));
    EXPECT_TRUE(isKnownInputFormat("alsa"));
    EXPECT_TRUE(isKnownInputFormat("mpegts"));
    EXPECT_FALSE(isKnownInputFormat("no-such-format"));

    MediaSpecResult result =
        parseMediaSpec("v4l2:/dev/video0 audio=alsa:hw:1,0", isKnownInputFormat);
    ASSERT_TRUE(result.spec);
    // The name joins format and location again with a colon, and quotes each source.
    EXPECT_EQ(mediaModelName(*result.spec),
              L"Media \"v4l2:/dev/video0\" with audio \"alsa:hw:1,0\"");
    // The bytes c3 a9 are one letter in UTF-8 and have to become the single wide character U+00E9,
    // not two. The letter o after them is not a hex digit, so the escape ends where it should.
    result = parseMediaSpec("\"Vid\xc3\xa9o.mkv\"", isKnownInputFormat);
    ASSERT_TRUE(result.spec);
    EXPECT_EQ(mediaModelName(*result.spec), L"Media \"Vid\u00e9o.mkv\"");
}

// Sets LUMO_DEVICES for one test and puts back what was there before.
class MediaEnvironment : public testing::Test {
protected:
    // Copies the value, because the pointer from getenv may not outlive a later setenv. The
    // optional tells a variable that was not set from one that was set to nothing. Removing the
    // driver clears what an earlier test may have installed.
    void SetUp() override {
        const char* value = std::getenv("LUMO_DEVICES");
        saved_ = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        ::unsetenv("LUMO_DRIVER");
        removeDriverForTests();
    }
    // A variable that was not set before is removed again instead of being left behind with an
    // empty value.
    void TearDown() override {
        if (saved_) {
            ::setenv("LUMO_DEVICES", saved_->c_str(), 1);
        } else {
            ::unsetenv("LUMO_DEVICES");
        }
    }

private:
    // Holds nothing when the variable was not set before the test.
    std::optional<std::string> saved_;
};

// Follows four entries from the variable to the devices that the iterator hands out. The first one
// also shows that the case of the media prefix does not matter.
TEST_F(MediaEnvironment, EntriesBecomeMediaDevicesAndBadOnesAreSkippedWithTheReason) {
    ::setenv("LUMO_DEVICES", "Media:clip.mkv loop=1;media:\"open;testsignal;media:a.mkv loop=2", 1);
    CaptureStdout();
    const DriverConfig config = driverConfigFromEnvironment();
    // The whole output is compared, so the two good entries must not print anything. The open
    // quote in the second entry ends at the semicolon and does not swallow the entries after it.
    EXPECT_EQ(GetCapturedStdout(),
              "Warning: Capture device \"media:\"open\" in LUMO_DEVICES skipped: a double quote "
              "is not closed.\n"
              "Warning: Capture device \"media:a.mkv loop=2\" in LUMO_DEVICES skipped: loop is 0 "
              "or 1, not \"2\".\n");
    // Two of the four entries remain and they close up: testsignal was third in the text and is
    // now at index 1.
    ASSERT_EQ(config.devices.size(), 2u);
    ASSERT_TRUE(config.devices[0].media);
    EXPECT_EQ(config.devices[0].media->video.location, "clip.mkv");
    EXPECT_TRUE(config.devices[0].media->loop);
    EXPECT_EQ(config.devices[0].modelName, L"Media \"clip.mkv\"");
    // A device without a media spec is the built-in test signal, which the name list below
    // confirms.
    EXPECT_FALSE(config.devices[1].media);

    // The iterator hands out a device of each kind, in order.
    const std::size_t before = liveMediaObjects();
    // The iterator created next takes its devices from this configuration, so the order of the two
    // calls matters.
    installDriverForTests(config);
    IDeckLinkIterator* iterator = CreateDeckLinkIteratorInstance();
    ASSERT_NE(iterator, nullptr);
    std::vector<std::wstring> names;
    IDeckLink* device = nullptr;
    // Each successful Next hands over a reference, which is released before the next one is asked
    // for. The loop ends when Next returns something other than S_OK.
    while (iterator->Next(&device) == S_OK) {
        std::wstring name;
        EXPECT_EQ(device->GetModelName(&name), S_OK);
        names.push_back(name);
        device->Release();
    }
    iterator->Release();
    // Comes before the count of live objects below, so that nothing the driver still holds is
    // counted as left over.
    removeDriverForTests();
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Media \"clip.mkv\"", L"Lumo Test Signal"}));
    EXPECT_EQ(liveMediaObjects(), before);
}

// Without a card here, a V4L2 source with its ALSA sound is followed up to opening the device
// nodes: the options reach FFmpeg, and what the system answers is the reason. A card that is not
// there (yet) is an input without signal: the mode is supported with conversion, the input
// starts, and its status says why there is no picture; so is its sound card.
TEST(MediaDeviceOpening, AV4l2CardThatIsNotThereIsAnInputWithoutSignalThatSaysWhy) {
    DeviceOptions options;
    MediaSpecResult parsed = parseMediaSpec(
        "v4l2:/dev/lumo-no-such-video input_format=uyvy422 video_size=1280x720 framerate=60 "
        "audio=alsa:lumo_no_such_card",
        isKnownInputFormat);
    ASSERT_TRUE(parsed.spec);
    options.media = std::make_shared<const MediaSpec>(*parsed.spec);
    MediaInput* input = MediaInput::create(options);
    BMDDisplayModeSupport support = 99;
    CaptureStdout();
    EXPECT_EQ(input->DoesSupportVideoMode(bmdModeHD720p60, bmdFormat8BitYUV, 0, &support, nullptr),
              S_OK);
    EXPECT_EQ(input->EnableVideoInput(bmdModeHD720p60, bmdFormat8BitYUV, 0), S_OK);
    EXPECT_EQ(input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
              S_OK);
    const std::string log = GetCapturedStdout();
    EXPECT_EQ(support, bmdDisplayModeSupportedWithConversion);
    EXPECT_TRUE(input->live());
    EXPECT_THAT(log, HasSubstr("Media source \"v4l2:/dev/lumo-no-such-video\" cannot be opened: "
                               "No such file or directory.\n"));
    EXPECT_THAT(log, HasSubstr("Media source \"alsa:lumo_no_such_card\" cannot be opened: "));
    // Opened once: the second call answers from what the first found.
    EXPECT_EQ(log.find("video\" cannot be opened"), log.rfind("video\" cannot be opened"));
    EXPECT_EQ(input->sourceStatus().noSignal,
              "No signal: v4l2:/dev/lumo-no-such-video (No such file or directory)");
    // The status is offered to whoever asks the input for it.
    void* status = nullptr;
    ASSERT_EQ(input->QueryInterface(IID_IDeckLinkSourceStatus, &status), S_OK);
    ASSERT_NE(status, nullptr);
    EXPECT_NE(static_cast<IDeckLinkSourceStatus*>(status)->GetStatusGeneration(), 0u);
    static_cast<IDeckLinkSourceStatus*>(status)->Release();
    EXPECT_EQ(input->Release(), 0u);

    // A mode outside the table, or another pixel format, is not supported before anything is
    // opened.
    input = MediaInput::create(options);
    CaptureStdout();
    EXPECT_EQ(input->DoesSupportVideoMode(fourCC('x', 'x', 'x', 'x'), bmdFormat8BitYUV, 0, &support,
                                          nullptr),
              S_OK);
    EXPECT_EQ(support, bmdDisplayModeNotSupported);
    EXPECT_EQ(input->DoesSupportVideoMode(bmdModeHD720p60, fourCC('r', 'g', 'b', 'a'), 0, &support,
                                          nullptr),
              S_OK);
    EXPECT_EQ(support, bmdDisplayModeNotSupported);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(input->EnableAudioInput(44100, bmdAudioSampleType16bitInteger, 2), E_INVALIDARG);
    input->Release();
}

// A file that is not there never will be: the mode is not supported, and the cause with its fix
// is on standard error at once, before anything else can be said of the failed start; likewise
// for a separate audio file.
TEST(MediaDeviceOpening, AFileThatIsNotThereIsNotSupportedAndStandardErrorSaysWhyFirst) {
    struct Case {
        std::string spec;
        bool videoFails;
        std::string firstLine;
    };
    const Case cases[] = {
        {"/nonexistent/lumo/clip.mkv", true,
         "Lumo cannot use the media source \"/nonexistent/lumo/clip.mkv\": No such file or "
         "directory. Check the path after \"media:\" in LUMO_DEVICES: no such file.\n"},
        {"/dev/null audio=/nonexistent/lumo/sound.wav", false,
         "Lumo cannot use the media source \"/nonexistent/lumo/sound.wav\": No such file or "
         "directory. Check the path after \"audio=\" in LUMO_DEVICES: no such file.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        MediaSpecResult parsed = parseMediaSpec(c.spec, isKnownInputFormat);
        ASSERT_TRUE(parsed.spec);
        DeviceOptions options;
        options.media = std::make_shared<const MediaSpec>(*parsed.spec);
        MediaInput* input = MediaInput::create(options);
        BMDDisplayModeSupport support = 99;
        CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(
            input->DoesSupportVideoMode(bmdModeHD720p60, bmdFormat8BitYUV, 0, &support, nullptr),
            S_OK);
        if (!c.videoFails) {
            EXPECT_EQ(
                input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
                E_FAIL);
        }
        const std::string error = testing::internal::GetCapturedStderr();
        GetCapturedStdout();
        EXPECT_EQ(support == bmdDisplayModeNotSupported, c.videoFails);
        EXPECT_EQ(error, c.firstLine);
        input->Release();
    }
}

} // namespace
} // namespace lumo::decklink
