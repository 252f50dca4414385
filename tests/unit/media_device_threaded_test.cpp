// The media device on files that ffmpeg makes in the test's scratch directory, with its reader,
// decoder and delivery threads running: the mode's clock picks the pictures, the sound passes
// bit for bit in the card's cadence, the driver queue stays bounded behind a stalled callback,
// and the streams stop, start again and loop. Run under ThreadSanitizer too.
#include "fixtures/CaptureFixtures.h"
#include "fixtures/FFmpegProcess.h"
#include "fixtures/ScratchDir.h"
#include "platform/decklink/media/MediaDevice.h"
#include "platform/decklink/testsignal/TestSignal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumo::decklink {
namespace {

using namespace std::chrono_literals;
using lumo::test::runFFmpeg;
using testing::HasSubstr;
using testing::Not;

// What each callback brought. Written on the delivery thread; read by the test after
// StopStreams has joined it, or through the counter.
class Recorder final : public lumo::test::TestInputCallback {
public:
    // Reserves room before the threads start, so the vectors do not reallocate inside a callback
    // until they outgrow it. 1 << 21 values are 1048576 stereo sample frames, about 21.8 s at 48
    // kHz.
    explicit Recorder(IDeckLinkInput* input)
        : input_(input) {
        numbers.reserve(4096);
        packetSizes.reserve(4096);
        samples.reserve(1 << 21);
    }

    HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame* frame,
                                   IDeckLinkAudioInputPacket* packet) override {
        std::uint32_t waiting = 0;
        input_->GetAvailableVideoFrameCount(&waiting);
        maxWaiting = std::max(maxWaiting, waiting);
        void* bytes = nullptr;
        if (frame != nullptr) {
            flags.push_back(frame->GetFlags());
        }
        if (frame != nullptr) {
            const auto* media = static_cast<MediaVideoFrame*>(frame);
            borrowed += media->borrowedBytes != nullptr || media->borrowedPlanes != nullptr ? 1 : 0;
        }
        FramePlanes planes;
        if (frame != nullptr && frame->GetPlanes(&planes) == S_OK) {
            // Black frames are UYVY; the pictures come in the layout decoded (UYVY, or the
            // planes of another layout the GPU converts), their luma read where it lies.
            const std::uint8_t* luma = planes.planes[0];
            const long rowBytes = planes.rowBytes[0];
            const bool uyvy = planes.format == bmdFormat8BitYUV;
            blackFrames += uyvy && luma[0] == 128 && luma[1] == 16 &&
                                   luma[rowBytes * frame->GetHeight() - 1] == 16
                               ? 1
                               : 0;
            const BMDPixelFormat format = planes.format;
            numbers.push_back(lumo::test::readPictureNumber(
                static_cast<int>(frame->GetWidth()), static_cast<int>(frame->GetHeight()),
                [&](int x, int y) {
                    const std::uint8_t* row = luma + static_cast<long>(y) * rowBytes;
                    if (format == bmdFormat8BitYUV || format == bmdFormatP010) {
                        return row[2 * x + 1]; // UYVY's Y, or P010's high byte
                    }
                    return format == bmdFormat8BitYUYV ? row[2 * x] : row[x];
                }));
            numberedPictures.fetch_add(numbers.back() > 0 ? 1 : 0, std::memory_order_release);
        }
        if (frame == nullptr) {
            soundOnlyWaiting = std::max(soundOnlyWaiting, waiting);
        }
        if (packet != nullptr && packet->GetBytes(&bytes) == S_OK) {
            const long count = packet->GetSampleFrameCount();
            packetSizes.push_back(count);
            soundOnly.push_back(frame == nullptr);
            const auto* data = static_cast<const std::int16_t*>(bytes);
            samples.insert(samples.end(), data, data + 2 * count);
        }
        if (stopFromInside && calls.load() == 0) {
            stopFromInsideResult = input_->StopStreams();
        }
        if (holdFirst && calls.load() == 0) {
            std::unique_lock lock(gateMutex_);
            gate_.wait(lock, [this] { return opened_; });
        }
        calls.fetch_add(1, std::memory_order_release);
        return S_OK;
    }

    // The flag changes under the mutex, so the waiter cannot miss it between testing the predicate
    // and going to sleep. Nothing closes the gate again.
    void openGate() {
        {
            std::lock_guard lock(gateMutex_);
            opened_ = true;
        }
        gate_.notify_all();
    }

    // Set before the streams start.
    bool holdFirst = false;
    bool stopFromInside = false;

    std::atomic<int> calls{0};
    std::atomic<int> numberedPictures{0}; // pictures whose number is above 0
    std::vector<int> numbers;
    std::vector<BMDFrameFlags> flags;
    int blackFrames = 0;
    int borrowed = 0; // frames whose bytes (or planes) are the decoded picture's own
    std::vector<long> packetSizes;
    std::vector<bool> soundOnly;       // each packet came in a callback without a picture
    std::vector<std::int16_t> samples; // interleaved left, right
    std::uint32_t maxWaiting = 0;
    std::uint32_t soundOnlyWaiting = 0; // in callbacks without a picture
    HRESULT stopFromInsideResult = S_OK;

private:
    IDeckLinkInput* const input_;
    std::mutex gateMutex_;
    std::condition_variable gate_;
    bool opened_ = false;
};

// Files made once for the whole suite, in a scratch directory of its own.
class MediaFiles : public testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new lumo::test::ScratchDir();
        const auto picture = [](const std::string& rate, const std::string& file,
                                const std::string& seconds) {
            return runFFmpeg({"-f", "lavfi", "-i",
                              lumo::test::numberedPictureSource(320, 180, rate), "-t", seconds,
                              "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", file});
        };
        ok_ = picture("25", "n25.mkv", "1") && picture("50", "n50.mkv", "1") &&
              // Pictures already in the capture format, at 720p59.94.
              runFFmpeg({"-f", "lavfi", "-i",
                         lumo::test::numberedPictureSource(1280, 720, "60000/1001"), "-t", "1",
                         "-c:v", "rawvideo", "-pix_fmt", "uyvy422", "uyvy5994.nut"}) &&
              picture("60000/1001", "n5994.mkv", "1") &&
              // The same pictures with a ramp in the sound: left n mod 32768, right -(n mod 16384).
              runFFmpeg({"-i", "n5994.mkv", "-f", "lavfi", "-i",
                         "aevalsrc=exprs=mod(n\\,32768)/32768|-mod(n\\,16384)/32768:s=48000:d=1",
                         "-c:v", "copy", "-c:a", "pcm_s16le", "-shortest", "ramp.mkv"});
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok_) << "ffmpeg could not make the fixture files"; }

    static std::string path(const char* file) { return (scratch_->path() / file).string(); }

    // Goes the same way as a configured device: text to spec to options to input. The caller owns
    // the reference that comes back and has to release it. The capacity is the number of frames
    // the driver queue may hold.
    static MediaInput* inputFor(const std::string& text, std::size_t queueCapacity = 64) {
        DeviceOptions options;
        const MediaSpecResult parsed = parseMediaSpec(text, isKnownInputFormat);
        EXPECT_TRUE(parsed.spec) << parsed.error;
        options.media = std::make_shared<const MediaSpec>(*parsed.spec);
        options.queueCapacity = queueCapacity;
        return MediaInput::create(options);
    }

    // Waits until the callback count reaches calls or stops moving for a second.
    static void waitForCalls(const Recorder& recorder, int calls) {
        // No count equals -1, so the first pass starts the one-second stillness clock. The wait
        // ends on the wanted count, on a second without a new callback, or after 30 s. Returning
        // therefore does not prove that the count was reached, and the tests check the sizes they
        // need afterwards.
        int last = -1;
        auto still = std::chrono::steady_clock::now();
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (recorder.calls.load(std::memory_order_acquire) < calls &&
               std::chrono::steady_clock::now() < limit) {
            const int now = recorder.calls.load(std::memory_order_acquire);
            if (now != last) {
                last = now;
                still = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - still > 1s) {
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    static lumo::test::ScratchDir* scratch_;
    static bool ok_;
};

lumo::test::ScratchDir* MediaFiles::scratch_ = nullptr;
bool MediaFiles::ok_ = false;

// Plays a one-second file in a mode with twice, half and then exactly its picture rate, and
// compares the number seen at each tick with a formula.
TEST_F(MediaFiles, TheModesClockRepeatsOrDropsPictures) {
    struct Case {
        const char* file;
        BMDDisplayMode mode;
        int ticks;                 // how many callbacks to look at
        int (*expected)(int tick); // the picture tick k shows
    };
    // At 50 ticks a second a 25 Hz picture lasts two ticks: 0, 0, 1, 1. At 25 ticks a 50 Hz file
    // gives two pictures per tick and the later one is shown: 1, 3, 5, up to 47 at tick 23. The
    // tick counts stop just short of the end of the file, where the last picture would start to
    // repeat.
    const Case cases[] = {
        {"n25.mkv", bmdModeHD1080p50, 48, [](int k) { return k / 2; }},
        {"n50.mkv", bmdModeHD1080p25, 24, [](int k) { return 2 * k + 1; }},
        {"n5994.mkv", bmdModeHD720p5994, 59, [](int k) { return k; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        MediaInput* input = inputFor(path(c.file));
        Recorder recorder(input);
        testing::internal::CaptureStdout();
        BMDDisplayModeSupport support = 0;
        ASSERT_EQ(input->DoesSupportVideoMode(c.mode, bmdFormat8BitYUV, 0, &support, nullptr),
                  S_OK);
        // The pictures are 320 by 180, smaller than the frame of each mode here, and the expected
        // answer is support with conversion.
        EXPECT_EQ(support, bmdDisplayModeSupportedWithConversion);
        EXPECT_FALSE(input->live());
        ASSERT_EQ(input->EnableVideoInput(c.mode, bmdFormat8BitYUV, 0), S_OK);
        ASSERT_EQ(input->SetCallback(&recorder), S_OK);
        ASSERT_EQ(input->StartStreams(), S_OK);
        // Callbacks go on after the end with the last picture, so 100 extra ticks carry the run
        // past it: 148 ticks at 50 a second are about 3 s for a file of 1 s.
        waitForCalls(recorder, c.ticks + 100); // until the file has ended
        EXPECT_EQ(input->StopStreams(), S_OK);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_THAT(log, HasSubstr("ended; the last picture stays."));
        ASSERT_GE(recorder.numbers.size(), static_cast<std::size_t>(c.ticks));
        for (int k = 0; k < c.ticks; ++k) {
            EXPECT_EQ(recorder.numbers[static_cast<std::size_t>(k)], c.expected(k)) << "tick " << k;
        }
        // A drop would shift the numbers against the ticks. The recorder does not block here and
        // the queue has room for 64 frames.
        EXPECT_EQ(input->framesDropped(), 0u);
        // Zero means that the test held the last reference. The input goes while the recorder it
        // calls still exists.
        EXPECT_EQ(input->Release(), 0u);
    }
}

// A source whose pictures already are UYVY at the mode's size and rate is supported as it is,
// and each picture is shown where it was decoded: no copy into the slot.
TEST_F(MediaFiles, PicturesInTheCaptureFormatAreShownWhereTheyLie) {
    MediaInput* input = inputFor(path("uyvy5994.nut"));
    Recorder recorder(input);
    testing::internal::CaptureStdout();
    BMDDisplayModeSupport support = 0;
    ASSERT_EQ(
        input->DoesSupportVideoMode(bmdModeHD720p5994, bmdFormat8BitYUV, 0, &support, nullptr),
        S_OK);
    EXPECT_EQ(support, bmdDisplayModeSupported);
    ASSERT_EQ(input->EnableVideoInput(bmdModeHD720p5994, bmdFormat8BitYUV, 0), S_OK);
    ASSERT_EQ(input->SetCallback(&recorder), S_OK);
    ASSERT_EQ(input->StartStreams(), S_OK);
    waitForCalls(recorder, 160);
    EXPECT_EQ(input->StopStreams(), S_OK);
    testing::internal::GetCapturedStdout();
    ASSERT_GE(recorder.numbers.size(), 59u);
    for (int k = 0; k < 59; ++k) {
        EXPECT_EQ(recorder.numbers[static_cast<std::size_t>(k)], k) << k;
    }
    EXPECT_EQ(recorder.borrowed, static_cast<int>(recorder.numbers.size()));
    input->Release();
}

// Uses the ramp file, in which each sample tells its own position, so a lost, doubled or altered
// sample breaks the count.
TEST_F(MediaFiles, SoundPassesBitForBitInTheCardsCadence) {
    MediaInput* input = inputFor(path("ramp.mkv"));
    Recorder recorder(input);
    testing::internal::CaptureStdout();
    ASSERT_EQ(input->EnableVideoInput(bmdModeHD720p5994, bmdFormat8BitYUV, 0), S_OK);
    ASSERT_EQ(input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
              S_OK);
    ASSERT_EQ(input->SetCallback(&recorder), S_OK);
    ASSERT_EQ(input->StartStreams(), S_OK);
    waitForCalls(recorder, 40);
    EXPECT_EQ(input->StopStreams(), S_OK);
    testing::internal::GetCapturedStdout();

    // At 60000/1001 pictures a second a frame lasts 800.8 samples of 48 kHz sound. Packets hold
    // whole samples, so their sizes have to vary to reach 4004 over five frames.
    const SignalFormat& format = *findSignalFormat(bmdModeHD720p5994);
    ASSERT_GE(recorder.packetSizes.size(), 40u);
    for (std::size_t k = 0; k < 40; ++k) {
        EXPECT_EQ(recorder.packetSizes[k], static_cast<long>(audioSampleFramesInFrame(format, k)))
            << "packet " << k;
    }
    // One continuous ramp: no sample lost, doubled or changed.
    ASSERT_GT(recorder.samples.size(), 2u * 40u * 800u);
    // The left ramp starts at 0, so the first value received is the number of sample frames
    // skipped at the start. At most 800 are accepted, no more than one frame's worth.
    const int first = recorder.samples[0];
    EXPECT_LT(first, 801);
    // Covers 32000 sample frames, enough for the right ramp to wrap at 16384. The index is
    // unsigned, so the negation wraps too and the cast brings it back: 5 becomes -5. ASSERT ends
    // the test at the first mismatch instead of reporting thousands.
    for (std::size_t i = 0; i < 40u * 800u; ++i) {
        ASSERT_EQ(recorder.samples[2 * i], static_cast<std::int16_t>((first + i) % 32768)) << i;
        ASSERT_EQ(recorder.samples[2 * i + 1], static_cast<std::int16_t>(-((first + i) % 16384)))
            << i;
    }
    input->Release();
}

// Sends compressed sound through the PCM path, where changing a single bit would ruin it. A
// resampling, gain or dither step anywhere on the way would show here.
TEST_F(MediaFiles, AnIec61937WavReachesTheCallbacksAsTheBitstreamItHolds) {
    // The WAV demuxer would unpack the AC-3 frames; the device reads the file as its PCM.
    ASSERT_TRUE(runFFmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:d=1", "-ac",
                           "6", "-c:a", "ac3", "-f", "spdif", path("ac3.spdif")}));
    // Puts the same bytes behind a WAV header as 48 kHz stereo. The stream copy leaves them
    // untouched, so ac3.spdif serves as the reference for what the callbacks receive.
    ASSERT_TRUE(runFFmpeg({"-f", "s16le", "-ar", "48000", "-ac", "2", "-i", path("ac3.spdif"), "-c",
                           "copy", path("ac3.wav")}));
    const std::string bitstream = lumo::test::slurp(path("ac3.spdif"));
    MediaInput* input = inputFor(path("n5994.mkv") + " audio=" + path("ac3.wav"));
    Recorder recorder(input);
    testing::internal::CaptureStdout();
    ASSERT_EQ(input->EnableVideoInput(bmdModeHD720p5994, bmdFormat8BitYUV, 0), S_OK);
    ASSERT_EQ(input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
              S_OK);
    ASSERT_EQ(input->SetCallback(&recorder), S_OK);
    ASSERT_EQ(input->StartStreams(), S_OK);
    waitForCalls(recorder, 40);
    EXPECT_EQ(input->StopStreams(), S_OK);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("ac3.wav\": sound pcm_s16le 48000 Hz 2 channels."));
    // 40 packets of at least 800 sample frames of 4 bytes make 128000 bytes, out of about 192000
    // in one second. The comparison starts at the first byte, so unlike the ramp test it allows no
    // samples to be skipped at the start.
    const std::size_t bytes = 40u * 800u * 4u;
    ASSERT_GE(recorder.samples.size() * 2, bytes);
    ASSERT_GE(bitstream.size(), bytes);
    EXPECT_EQ(std::memcmp(recorder.samples.data(), bitstream.data(), bytes), 0);
    input->Release();
}

// Holds the first callback so that nothing leaves the queue, while the clock goes on producing
// frames for it.
TEST_F(MediaFiles, TheDriverQueueStaysBoundedBehindAStalledCallback) {
    MediaInput* input = inputFor(path("n5994.mkv") + " loop=1", 4);
    Recorder recorder(input);
    // A plain bool that the delivery thread reads, so it has to be set before StartStreams.
    recorder.holdFirst = true;
    testing::internal::CaptureStdout();
    ASSERT_EQ(input->EnableVideoInput(bmdModeHD720p5994, bmdFormat8BitYUV, 0), S_OK);
    ASSERT_EQ(input->SetCallback(&recorder), S_OK);
    ASSERT_EQ(input->StartStreams(), S_OK);
    const auto limit = std::chrono::steady_clock::now() + 30s;
    // Drops show that the queue has filled up. The time limit keeps a run without drops from
    // hanging, and the checks below then fail.
    while (input->framesDropped() < 3 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(5ms);
    }
    // Read while the callback is still held, so no delivery can lower the number between the drops
    // and this check.
    std::uint32_t waiting = 0;
    input->GetAvailableVideoFrameCount(&waiting);
    EXPECT_EQ(waiting, 4u); // full, never more
    EXPECT_GE(input->framesDropped(), 3u);
    // Has to come before StopStreams, which joins the delivery thread: a thread still waiting at
    // the gate would never end.
    recorder.openGate();
    waitForCalls(recorder, 10);
    EXPECT_EQ(input->StopStreams(), S_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_LE(recorder.maxWaiting, 4u);
    // What was produced was delivered, dropped, or is still queued (at most the capacity).
    EXPECT_LE(input->framesProduced() - input->framesDelivered() - input->framesDropped(), 4u);
    input->Release();
}

// Covers the life cycle on one input: a stop from inside a callback, calls that are refused while
// running, looping, a second start, and a release without a stop.
TEST_F(MediaFiles, StreamsStopFromOutsideOnlyStartAgainAndLoop) {
    // Taken before the input exists, so the comparison at the end shows whether the input and its
    // frames are all gone.
    const std::size_t before = liveMediaObjects();
    MediaInput* input = inputFor(path("n25.mkv") + " loop=1");
    Recorder recorder(input);
    recorder.stopFromInside = true;
    testing::internal::CaptureStdout();
    ASSERT_EQ(input->EnableVideoInput(bmdModeHD1080p25, bmdFormat8BitYUV, 0), S_OK);
    ASSERT_EQ(input->SetCallback(&recorder), S_OK);
    ASSERT_EQ(input->StartStreams(), S_OK);
    // Both calls are refused while the streams run, and the numbers checked below show that the
    // refusals do not disturb the playback.
    EXPECT_EQ(input->StartStreams(), E_ACCESSDENIED);
    EXPECT_EQ(input->EnableVideoInput(bmdModeHD1080p25, bmdFormat8BitYUV, 0), E_ACCESSDENIED);
    // The 1 s file at the mode's rate: 25 pictures, then again from the first.
    waitForCalls(recorder, 60);
    EXPECT_EQ(input->StopStreams(), S_OK);
    // The stop from the first callback was refused. The 60 callbacks that followed show that it
    // also left the streams running.
    EXPECT_EQ(recorder.stopFromInsideResult, E_FAIL);
    ASSERT_GE(recorder.numbers.size(), 60u);
    for (std::size_t k = 0; k < 60; ++k) {
        // Picture 24 is followed by 0 again, so callback 25 shows picture 0 and callback 59 shows
        // picture 9.
        EXPECT_EQ(recorder.numbers[k], static_cast<int>(k % 25)) << k;
    }

    // Started again: the file opens anew and plays from its start.
    recorder.stopFromInside = false;
    // Allowed only between the runs, when no delivery thread is there to append.
    recorder.numbers.clear();
    // The count carries over from the first run, so the wait below asks for five more than this.
    const int calls = recorder.calls.load();
    ASSERT_EQ(input->StartStreams(), S_OK);
    waitForCalls(recorder, calls + 5);
    // Released while running: the threads stop with it.
    EXPECT_EQ(input->Release(), 0u);
    testing::internal::GetCapturedStdout();
    // No StopStreams came before this. Reading the numbers is in order because Release has already
    // ended the thread that writes them.
    ASSERT_GE(recorder.numbers.size(), 5u);
    EXPECT_EQ(recorder.numbers[0], 0);
    EXPECT_EQ(recorder.numbers[4], 4);
    EXPECT_EQ(liveMediaObjects(), before);
}

// A live stream of numbered pictures at 59.94 Hz and a 1 kHz tone, sent in real time to url.
std::vector<std::string> liveToneStream(const std::string& url) {
    return {"-re",
            "-f",
            "lavfi",
            "-i",
            lumo::test::numberedPictureSource(320, 180, "60000/1001"),
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=1000:sample_rate=48000",
            "-t",
            "20",
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-tune",
            "zerolatency",
            "-g",
            "30",
            "-c:a",
            "mp2",
            "-f",
            "mpegts",
            url + "?pkt_size=1316"};
}

// The longest run of silence (|sample| < 4) in the left channel of interleaved stereo from frame
// `first` on.
std::size_t longestSilence(const std::vector<std::int16_t>& samples, std::size_t first) {
    std::size_t run = 0;
    std::size_t longest = 0;
    for (std::size_t i = 2 * first; i < samples.size(); i += 2) {
        run = std::abs(samples[i]) < 4 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// A live stream: its pictures come as they arrive, in order; its sound, which the multiplexer
// sends in bursts well behind the pictures, comes in callbacks of its own on the mode's clock,
// each the mode's cadence, continuous once the start is over.
TEST_F(MediaFiles, ALiveStreamsPicturesComeAsTheyArriveAndItsSoundOnTheModesClock) {
    const int port = lumo::test::freeUdpPort();
    ASSERT_GT(port, 0);
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    lumo::test::FFmpegProcess sender(liveToneStream(url));
    MediaInput* input = inputFor(url, 4);
    Recorder recorder(input);
    testing::internal::CaptureStdout();
    ASSERT_EQ(input->EnableVideoInput(bmdModeHD720p5994, bmdFormat8BitYUV, 0), S_OK);
    EXPECT_TRUE(input->live());
    ASSERT_EQ(input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
              S_OK);
    ASSERT_EQ(input->SetCallback(&recorder), S_OK);
    ASSERT_EQ(input->StartStreams(), S_OK);
    // Pictures and sound callbacks, about two of each a frame: four seconds' worth.
    waitForCalls(recorder, 480);
    EXPECT_EQ(input->StopStreams(), S_OK);
    sender.stop();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("delivered as it arrives."));
    EXPECT_THAT(log, HasSubstr("sound of this source arrives up to "));
    // Frames still queued at the stop are discarded: at most the queue's capacity.
    EXPECT_LE(input->framesProduced() - input->framesDelivered() - input->framesDropped(), 4u);
    ASSERT_GE(recorder.numbers.size(), 90u) << log;
    // Each picture once, in order; after the start-up burst, one after the other.
    for (std::size_t i = 1; i < recorder.numbers.size(); ++i) {
        EXPECT_GT(recorder.numbers[i], recorder.numbers[i - 1]) << i;
    }
    EXPECT_EQ(recorder.numbers.back() - recorder.numbers[recorder.numbers.size() - 30], 29);
    EXPECT_GT(input->videoPacketsRead(), 0u);

    // The sound: every packet in a callback of its own, with no frame waiting behind it, and
    // after the first second each the sound of one period of the mode (801 or 800 at 59.94 Hz,
    // bar the odd tick that came late and carries two).
    ASSERT_GT(recorder.packetSizes.size(), 180u);
    EXPECT_EQ(std::count(recorder.soundOnly.begin(), recorder.soundOnly.end(), false), 0);
    EXPECT_EQ(recorder.soundOnlyWaiting, 0u);
    std::size_t offCadence = 0;
    long afterFirstSecond = 0;
    for (std::size_t i = 60; i < recorder.packetSizes.size(); ++i) {
        const long size = recorder.packetSizes[i];
        offCadence += size == 800 || size == 801 ? 0 : 1;
        afterFirstSecond += size;
    }
    EXPECT_LE(offCadence, 3u);
    // The tone is there throughout once it has begun: no stretch of silence in it, but where
    // the sender or a busy machine held a chunk of it up beyond the delay the device keeps, and
    // the device said so (its lost start, or the pause of a grown delay), no longer than that.
    const std::int64_t lateGapNs = input->longestLateSoundGapNs();
    if (lateGapNs > 0) {
        EXPECT_THAT(log, testing::AnyOf(HasSubstr("too late to play whole"),
                                        HasSubstr("its sound now arrives up to")));
    }
    const std::size_t allowedSilence =
        48 + static_cast<std::size_t>(lateGapNs * 48000 / 1000000000);
    const std::size_t first = recorder.samples.size() / 2 - afterFirstSecond;
    EXPECT_LT(longestSilence(recorder.samples, first), allowedSilence)
        << "a tone of 1 kHz crosses zero, but never rests for 1 ms\n"
        << log;
    input->Release();
}

// A live stream held up as a whole (a sender or a network that stalls for longer than the sound's
// delay, then sends what it kept back at once) is no change of its sound and no jump of its
// timestamps: the sound of the hold-up is lost, and then it plays on at the delay it had, its
// pictures in order, with nothing opened again.
TEST_F(MediaFiles, ALiveStreamHeldUpLosesTheHoldUpsSoundOnlyAndKeepsItsDelay) {
    const int port = lumo::test::freeUdpPort();
    ASSERT_GT(port, 0);
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    lumo::test::FFmpegProcess sender(liveToneStream(url));
    MediaInput* input = inputFor(url, 4);
    Recorder recorder(input);
    testing::internal::CaptureStdout();
    ASSERT_EQ(input->EnableVideoInput(bmdModeHD720p5994, bmdFormat8BitYUV, 0), S_OK);
    ASSERT_EQ(input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
              S_OK);
    ASSERT_EQ(input->SetCallback(&recorder), S_OK);
    ASSERT_EQ(input->StartStreams(), S_OK);
    // Past the sound's start (a second), then held up for longer than the jump the timestamps of
    // a sender started again would make.
    waitForCalls(recorder, 240);
    constexpr auto kHoldUp = std::chrono::milliseconds(450);
    sender.holdUp(kHoldUp);
    const int callsAfterHoldUp = recorder.calls.load(std::memory_order_acquire);
    // Then four seconds more: long enough for a delay that grew to come down again.
    waitForCalls(recorder, callsAfterHoldUp + 480);
    EXPECT_EQ(input->StopStreams(), S_OK);
    sender.stop();
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_THAT(log, Not(HasSubstr("opened again"))) << log;
    EXPECT_THAT(log, Not(HasSubstr("jumped"))) << log;
    ASSERT_GE(recorder.numbers.size(), 200u) << log;
    for (std::size_t i = 1; i < recorder.numbers.size(); ++i) {
        EXPECT_GT(recorder.numbers[i], recorder.numbers[i - 1]) << i;
    }
    EXPECT_EQ(recorder.numbers.back() - recorder.numbers[recorder.numbers.size() - 30], 29);

    // The hold-up was seen and said (how much of the sound it cost is as much the machine's as
    // the hold-up's: a busy one, or a sanitizer's, holds the sender and the reader up too), and
    // what was silenced is no longer than what was said.
    const std::int64_t gapNs = input->longestLateSoundGapNs();
    EXPECT_GT(gapNs, 0);
    EXPECT_THAT(log, HasSubstr("too late to play whole"));
    const std::size_t firstSecondOn = 48000;
    ASSERT_GT(recorder.samples.size() / 2, firstSecondOn + 48000);
    const std::size_t silence = longestSilence(recorder.samples, firstSecondOn);
    EXPECT_LE(silence, static_cast<std::size_t>(gapNs * 48000 / 1000000000) + 48) << log;
    // Its delay afterwards is the one it had: the last lag said is within a few ms of the first.
    std::vector<long> lags;
    const std::string marker = "arrives up to ";
    for (std::size_t at = log.find(marker); at != std::string::npos;
         at = log.find(marker, at + 1)) {
        lags.push_back(std::strtol(log.c_str() + at + marker.size(), nullptr, 10));
    }
    ASSERT_FALSE(lags.empty()) << log;
    EXPECT_LE(lags.back(), lags.front() + 10) << log;
    // And its sound is back for good: the last second holds no silence as long as one of its
    // frames (1,152 samples of MPEG audio; shorter hiccups of a busy machine are bound above by
    // the lateness the device said).
    EXPECT_LT(longestSilence(recorder.samples, recorder.samples.size() / 2 - 48000), 1152u);
    input->Release();
}

// A stream that is not there at start-up is an input without signal: black frames flagged as
// having no input on the mode's clock, silence in its sound, the reason in its status; the
// device keeps trying, and when the stream comes, its pictures follow.
TEST_F(MediaFiles, AStreamThatIsNotThereYetIsAnInputWithoutSignalUntilItComes) {
    const int port = lumo::test::freeUdpPort(); // nothing listens on its TCP twin yet
    ASSERT_GT(port, 0);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    MediaInput* input = inputFor(url, 4);
    Recorder recorder(input);
    testing::internal::CaptureStdout();
    ASSERT_EQ(input->EnableVideoInput(bmdModeHD720p50, bmdFormat8BitYUV, 0), S_OK);
    ASSERT_EQ(input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
              S_OK);
    EXPECT_EQ(input->sourceStatus().noSignal, "No signal: " + url + " (Connection refused)");
    ASSERT_EQ(input->SetCallback(&recorder), S_OK);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(input->StartStreams(), S_OK);
    waitForCalls(recorder, 60); // 0.6 s at 50 Hz, a picture and a sound callback each
    const int blackCalls = recorder.calls.load(std::memory_order_acquire);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Now it comes: a sender that waits for the device to connect.
    lumo::test::FFmpegProcess sender(
        {"-re", "-f", "lavfi", "-i", lumo::test::numberedPictureSource(320, 180, "50"), "-t", "20",
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-f",
         "mpegts", url + "?listen=1"});
    const auto waitLimit = std::chrono::steady_clock::now() + 15s;
    while (recorder.numberedPictures.load(std::memory_order_acquire) < 20 &&
           std::chrono::steady_clock::now() < waitLimit) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(input->StopStreams(), S_OK);
    const std::string log = testing::internal::GetCapturedStdout();

    // Until then: black frames flagged as having no input, on the mode's clock (50 a second),
    // each with a period of silence beside it.
    ASSERT_GT(recorder.flags.size(), 20u) << log;
    const auto firstPicture =
        std::find(recorder.flags.begin(), recorder.flags.end(), bmdFrameFlagDefault);
    const auto blackCount = firstPicture - recorder.flags.begin();
    EXPECT_GE(blackCount, 25);
    EXPECT_GE(recorder.blackFrames, blackCount);
    EXPECT_NEAR(static_cast<double>(blackCalls) / 2 / elapsed, 50.0, 15.0);
    for (std::size_t i = 0; i < 20 && i < recorder.packetSizes.size(); ++i) {
        EXPECT_EQ(recorder.packetSizes[i], 960) << i;
    }
    EXPECT_TRUE(std::all_of(recorder.samples.begin(), recorder.samples.begin() + 2 * 960 * 20,
                            [](std::int16_t v) { return v == 0; }));
    // Then its pictures, and the status says nothing is wrong.
    ASSERT_NE(firstPicture, recorder.flags.end()) << log;
    EXPECT_TRUE(std::all_of(firstPicture, recorder.flags.end(),
                            [](BMDFrameFlags f) { return f == bmdFrameFlagDefault; }));
    EXPECT_EQ(input->sourceStatus().noSignal, "");
    EXPECT_THAT(log, HasSubstr("Media source \"" + url + "\" is there now.\n"));
    // Tried again while it was not there, each failure unsaid: the one line of the set-up.
    EXPECT_EQ(log.find("cannot be opened"), log.rfind("cannot be opened")) << log;
    std::vector<std::string> notices;
    SourceStatus status;
    ASSERT_EQ(input->GetSourceStatus(&status, &notices), S_OK);
    EXPECT_THAT(notices, testing::Contains("Media source \"" + url + "\" is there now."));
    sender.stop();
    input->Release();
}

} // namespace
} // namespace lumo::decklink
