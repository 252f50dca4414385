// Lumo's V4L2 device on the emulated card (linked into this program, so the card answers the
// kernel's calls here): the format it negotiates, the newest frame only and in order, the
// fewest buffers, and a card that loses its signal, changes its size, and goes and comes back,
// without growing.
#include "fixtures/ScratchDir.h"
#include "fixtures/V4l2Card.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/PixelLayout.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "platform/decklink/v4l2/V4l2Device.h"
#include "platform/decklink/v4l2/V4l2Spec.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumo::decklink {
namespace {

using namespace std::chrono_literals;
using test::V4l2Card;
using test::v4l2card::fourcc;

#if defined(LUMO_V4L2CARD_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What the callback saw: each frame's number in its picture (or none), its layout, its flags,
// and when.
struct Seen {
    std::optional<std::uint32_t> number;
    BMDPixelFormat format = 0;
    BMDFrameFlags flags = 0;
    long sampleFrames = 0;
    std::chrono::steady_clock::time_point at;
};

// A frame's planes in any layout as UYVY (luma as it is, or its high 8 bits; each pair's own
// chroma), for reading the number in its picture.
std::vector<std::uint8_t> asUyvy(const FramePlanes& planes, int width, int height) {
    std::vector<std::uint8_t> uyvy(static_cast<std::size_t>(width) * height * 2);
    const BMDPixelFormat format = planes.format;
    const bool tenBits = format == bmdFormatP010;
    const auto sample = [&](int plane, int row, int index) {
        const std::uint8_t* line =
            planes.planes[plane] + static_cast<std::ptrdiff_t>(row) * planes.rowBytes[plane];
        return tenBits ? line[2 * index + 1] : line[index];
    };
    for (int row = 0; row < height; ++row) {
        const int chromaRow = planeRows(format, height, 1) < height ? row / 2 : row;
        for (int pair = 0; pair < width / 2; ++pair) {
            std::uint8_t* to = &uyvy[(static_cast<std::size_t>(row) * width + 2 * pair) * 2];
            if (format == bmdFormat8BitYUV || format == bmdFormat8BitYUYV) {
                const std::uint8_t* from = planes.planes[0] + row * planes.rowBytes[0] + 4 * pair;
                const bool yuyv = format == bmdFormat8BitYUYV;
                const std::uint8_t group[4] = {from[yuyv ? 1 : 0], from[yuyv ? 0 : 1],
                                               from[yuyv ? 3 : 2], from[yuyv ? 2 : 3]};
                std::memcpy(to, group, 4);
                continue;
            }
            const bool interleaved = format == bmdFormatNV12 || tenBits;
            to[0] = sample(1, chromaRow, interleaved ? 2 * pair : pair);
            to[1] = sample(0, row, 2 * pair);
            to[2] = interleaved ? sample(1, chromaRow, 2 * pair + 1) : sample(2, chromaRow, pair);
            to[3] = sample(0, row, 2 * pair + 1);
        }
    }
    return uyvy;
}

class Recorder final : public IDeckLinkInputCallback {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT VideoInputFormatChanged(BMDVideoInputFormatChangedEvents, IDeckLinkDisplayMode*,
                                    BMDDetectedVideoInputFormatFlags) override {
        return S_OK;
    }
    HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame* frame,
                                   IDeckLinkAudioInputPacket* packet) override {
        Seen seen;
        if (frame != nullptr) {
            FramePlanes planes;
            frame->GetPlanes(&planes);
            seen.format = planes.format;
            seen.flags = frame->GetFlags();
            if ((seen.flags & bmdFrameHasNoInputSource) == 0) {
                const int width = static_cast<int>(frame->GetWidth());
                const int height = static_cast<int>(frame->GetHeight());
                seen.number =
                    decodeFrameNumber(asUyvy(planes, width, height).data(), width, height);
            }
        }
        seen.sampleFrames = packet != nullptr ? packet->GetSampleFrameCount() : 0;
        seen.at = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        return S_OK;
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_; // guarded by mutex_
};

// One V4L2 device on the card, its input and its status.
class Streams {
public:
    explicit Streams(const std::string& node) {
        DeviceOptions options;
        options.v4l2 = std::make_shared<const V4l2Spec>(V4l2Spec{node, std::nullopt, false});
        device_ = createDevice(options);
        void* input = nullptr;
        device_->QueryInterface(IID_IDeckLinkInput, &input);
        input_ = static_cast<V4l2Input*>(static_cast<IDeckLinkInput*>(input));
    }
    ~Streams() {
        input_->StopStreams();
        input_->Release();
        device_->Release();
    }
    BMDDisplayModeSupport support(BMDDisplayMode mode) {
        BMDDisplayModeSupport support = bmdDisplayModeNotSupported;
        input_->DoesSupportVideoMode(mode, bmdFormat8BitYUV, 0, &support, nullptr);
        return support;
    }
    void start(BMDDisplayMode mode) {
        ASSERT_EQ(input_->EnableVideoInput(mode, bmdFormat8BitYUV, 0), S_OK);
        ASSERT_EQ(
            input_->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
            S_OK);
        input_->SetCallback(&recorder_);
        ASSERT_EQ(input_->StartStreams(), S_OK);
    }
    V4l2Input& input() { return *input_; }
    Recorder& recorder() { return recorder_; }
    // Waits until the status satisfies done; whether it did.
    bool waitFor(const std::function<bool(const SourceStatus&)>& done,
                 std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(input_->sourceStatus())) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Waits until a frame with a picture (not a black one) arrives after now.
    bool waitForPicture(std::chrono::milliseconds timeout = 5s) {
        const std::uint64_t before = input_->framesDelivered();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (input_->framesDelivered() < before + 2) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

private:
    IDeckLink* device_ = nullptr;
    V4l2Input* input_ = nullptr;
    Recorder recorder_;
};

V4l2Card::Config oneFormat(const char* code, int width, int height) {
    V4l2Card::Config config;
    config.card = std::string("Card of ") + code;
    config.formats = {{fourcc(code), {{width, height, {{60, 1}, {30, 1}}}}}};
    config.signal = {true, width, height, {60, 1}};
    return config;
}

TEST(V4l2Device, EachCardIsReadInTheBestFormatNewestFirstWithTheFewestBuffers) {
    struct Case {
        const char* what;
        V4l2Card::Config config;
        const char* described; // how the status names the stream chosen
        BMDDisplayModeSupport support;
        BMDPixelFormat layout; // what the pictures are handed over in (for the GPU)
    };
    const Case cases[] = {
        {"USB 3: YUYV at the mode's size and rate", V4l2Card::usb3Card(), "YUYV 1920x1080 60 Hz",
         bmdDisplayModeSupportedWithConversion, bmdFormat8BitYUYV},
        {"USB 2: MJPEG, its only 60 Hz, decoded into 4:2:2 planes", V4l2Card::usb2Grabber(),
         "MJPG 1920x1080 60 Hz", bmdDisplayModeSupportedWithConversion, bmdFormatI422},
        {"NV12", oneFormat("NV12", 1920, 1080), "NV12 1920x1080 60 Hz",
         bmdDisplayModeSupportedWithConversion, bmdFormatNV12},
        {"P010", oneFormat("P010", 1920, 1080), "P010 1920x1080 60 Hz",
         bmdDisplayModeSupportedWithConversion, bmdFormatP010},
        {"UYVY at the mode: as it is", oneFormat("UYVY", 1920, 1080), "UYVY 1920x1080 60 Hz",
         bmdDisplayModeSupported, bmdFormat8BitYUV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir scratch;
        V4l2Card card(scratch.path(), c.config);
        Streams streams(card.devicePath());
        EXPECT_EQ(streams.support(bmdModeHD1080p6000), c.support);
        streams.start(bmdModeHD1080p6000);
        ASSERT_TRUE(streams.waitFor([&](const SourceStatus& status) {
            return status.description.find(c.described) != std::string::npos;
        })) << streams.input().sourceStatus().description;
        // 1.2 s of frames; a sanitizer's build, many times slower at converting, runs until
        // it has a few pictures (at most 20 s).
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1200ms);
        while (kSanitized && streams.input().framesDelivered() < 8 &&
               std::chrono::steady_clock::now() - start < 20s) {
            std::this_thread::sleep_for(50ms);
        }
        const V4l2Card::Stats stats = card.stats();
        streams.input().StopStreams();
        const std::vector<Seen> seen = streams.recorder().seen();
        // The pictures in order, each newer than the one before (a frame overtaken by a newer
        // one is never shown after it), every one of them readable after its conversion.
        std::optional<std::uint32_t> last;
        int pictures = 0;
        for (const Seen& s : seen) {
            if ((s.flags & bmdFrameHasNoInputSource) != 0) {
                continue;
            }
            ++pictures;
            EXPECT_EQ(s.format, c.layout) << "picture " << pictures;
            ASSERT_TRUE(s.number) << "picture " << pictures << " does not read";
            if (last) {
                ASSERT_GT(*s.number, *last);
            }
            last = s.number;
        }
        EXPECT_GT(pictures, kSanitized ? 5 : 50);
        EXPECT_EQ(stats.buffersRequested, kV4l2Buffers);
        EXPECT_EQ(stats.buffersGranted, kV4l2Buffers);
        // Drained to the newest at every wake: after a dequeue, at most the one that completed
        // in between waits in the driver.
        EXPECT_LE(stats.maxDoneAfterDqbuf, 1u);
        // The sound of a card without sound: silence on the device's clock, in the callbacks.
        long sound = 0;
        for (const Seen& s : seen) {
            sound += s.sampleFrames;
        }
        // (A sanitizer's build makes so few callbacks that most of the silence, which each
        // callback carries at most four periods of, is let go.)
        EXPECT_GT(sound, kSanitized ? 0 : 48000 / 2);
    }
}

int entriesIn(const char* directory) {
    int count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// The resident memory of this process, in KiB.
long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

TEST(V4l2Device, ASignalThatGoesChangesSizeAndACardThatGoesAreNoSignalAndBackWithoutGrowing) {
    test::ScratchDir scratch;
    V4l2Card::Config config = V4l2Card::usb3Card();
    config.formats.push_back({fourcc("UYVY"), {{1280, 720, {{60, 1}}}, {1920, 1080, {{60, 1}}}}});
    V4l2Card card(scratch.path(), config);
    Streams streams(card.devicePath());
    streams.start(bmdModeHD1080p6000);
    ASSERT_TRUE(streams.waitForPicture());
    const auto noSignal = [&](const char* reason) {
        return streams.waitFor([&](const SourceStatus& status) {
            return status.noSignal.find(reason) != std::string::npos;
        });
    };
    const auto showing = [&](const char* size) {
        return streams.waitFor([&](const SourceStatus& status) {
            return status.noSignal.empty() && status.description.find(size) != std::string::npos;
        }) && streams.waitForPicture();
    };
    const int cycles = kSanitized ? 5 : 20;
    int fds = 0, threads = 0;
    long resident = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        card.dropSignal();
        ASSERT_TRUE(noSignal("no signal")) << streams.input().sourceStatus().noSignal;
        const std::uint64_t black = streams.input().blackFrames();
        ASSERT_TRUE(streams.waitFor(
            [&](const SourceStatus&) { return streams.input().blackFrames() > black + 2; }));
        // Back at another size: streamed at that size, converted to the mode.
        card.setSignal(1280, 720, 60);
        ASSERT_TRUE(showing("1280x720")) << streams.input().sourceStatus().description;
        card.setSignal(1920, 1080, 60);
        ASSERT_TRUE(showing("1920x1080")) << streams.input().sourceStatus().description;
        // Unplugged and plugged in again.
        card.vanish();
        ASSERT_TRUE(noSignal("went away")) << streams.input().sourceStatus().noSignal;
        card.reappear();
        ASSERT_TRUE(showing("1920x1080"));
        // The buffers of the stream now, and none of the streams before.
        EXPECT_EQ(card.stats().mappings, kV4l2Buffers);
        if (cycle == 1) {
            fds = entriesIn("/proc/self/fd");
            threads = entriesIn("/proc/self/task");
            resident = residentKiB();
        }
    }
    EXPECT_LE(entriesIn("/proc/self/fd"), fds);
    EXPECT_LE(entriesIn("/proc/self/task"), threads);
    if (!kSanitized) { // a sanitizer's allocator keeps what it was given
        EXPECT_LT(residentKiB(), resident + 8 * 1024);
    }
    streams.input().StopStreams();
    const V4l2Card::Stats stats = card.stats();
    EXPECT_EQ(stats.openFds, 1u); // the node the input keeps between its streams
    EXPECT_EQ(stats.mappings, 0u);
    EXPECT_EQ(stats.streaming, 0u);
}

// A card slower than the mode (30 Hz into 60 Hz) that loses its signal: the black frames come
// a period of the mode apart from the loss on, not in a burst that catches up with the mode's
// clock.
TEST(V4l2Device, BlackFramesAfterASlowCardsSignalGoesComeOnTheModesPeriod) {
    test::ScratchDir scratch;
    V4l2Card::Config config;
    config.card = "Slow card";
    config.formats = {{fourcc("YUYV"), {{1920, 1080, {{30, 1}}}}}};
    config.signal = {true, 1920, 1080, {30, 1}};
    V4l2Card card(scratch.path(), config);
    Streams streams(card.devicePath());
    streams.start(bmdModeHD1080p6000);
    ASSERT_TRUE(streams.waitForPicture());
    std::this_thread::sleep_for(1500ms);
    streams.recorder().clear();
    card.dropSignal();
    ASSERT_TRUE(
        streams.waitFor([](const SourceStatus& status) { return !status.noSignal.empty(); }));
    std::this_thread::sleep_for(500ms);
    const std::vector<Seen> seen = streams.recorder().seen();
    std::vector<std::chrono::steady_clock::time_point> black;
    for (const Seen& s : seen) {
        if ((s.flags & bmdFrameHasNoInputSource) != 0) {
            black.push_back(s.at);
        }
    }
    ASSERT_GT(black.size(), 10u);
    // No two black frames closer than a third of the mode's period (a burst delivers them
    // back to back).
    int close = 0;
    for (std::size_t i = 1; i < black.size(); ++i) {
        close += black[i] - black[i - 1] < 5ms ? 1 : 0;
    }
    EXPECT_LE(close, kSanitized ? 5 : 1);
}

TEST(V4l2Device, ACardThatIsNotThereAtTheStartIsNoSignalUntilItComes) {
    test::ScratchDir scratch;
    V4l2Card card(scratch.path(), V4l2Card::usb3Card());
    card.vanish();
    std::optional<Streams> opened(std::in_place, card.devicePath());
    Streams& streams = *opened;
    EXPECT_EQ(streams.support(bmdModeHD1080p6000), bmdDisplayModeSupportedWithConversion);
    streams.start(bmdModeHD1080p6000);
    ASSERT_TRUE(streams.waitFor([](const SourceStatus& status) {
        return status.noSignal.find("No such file or directory") != std::string::npos;
    })) << streams.input().sourceStatus().noSignal;
    card.reappear();
    ASSERT_TRUE(streams.waitFor([](const SourceStatus& status) {
        return status.noSignal.empty() && !status.description.empty();
    }));
    EXPECT_TRUE(streams.waitForPicture());
    // The device and its input go with their last references.
    EXPECT_EQ(liveV4l2Objects(), 2u);
    opened.reset();
    EXPECT_EQ(liveV4l2Objects(), 0u);
}

// The modes beyond the classic ten only where the card sends them as they are; -mode=auto's
// question answered from the card's signal, and not at all without one.
TEST(V4l2Device, TheHighModesAreMadeOnlyAsTheCardSendsThemAndTheSignalNamesTheMode) {
    test::ScratchDir scratch;
    V4l2Card card(scratch.path(), V4l2Card::usb3Card()); // 2160p30 and 1080p60, 1080p60 signal
    Streams streams(card.devicePath());
    const std::vector<std::pair<BMDDisplayMode, BMDDisplayModeSupport>> cases = {
        {bmdMode4K2160p30, bmdDisplayModeSupportedWithConversion}, // YUYV at its size and rate
        {bmdMode4K2160p60, bmdDisplayModeNotSupported},
        {bmdModeHD1080p120, bmdDisplayModeNotSupported},
        {bmdMode1440p60, bmdDisplayModeNotSupported},
        {bmdModeHD720p50, bmdDisplayModeSupportedWithConversion}, // the ten are converted
    };
    for (const auto& [mode, expected] : cases) {
        EXPECT_EQ(streams.support(mode), expected) << mode;
    }
    BMDDisplayMode detected = 0;
    EXPECT_EQ(streams.input().GetDetectedDisplayMode(&detected), S_OK);
    EXPECT_EQ(detected, bmdModeHD1080p6000);
    card.setSignal(1280, 720, 60);
    EXPECT_EQ(streams.input().GetDetectedDisplayMode(&detected), S_OK);
    EXPECT_EQ(detected, bmdModeHD720p60);
    card.dropSignal();
    EXPECT_EQ(streams.input().GetDetectedDisplayMode(&detected), S_FALSE);
    EXPECT_EQ(detected, 0u);
}

} // namespace
} // namespace lumo::decklink
