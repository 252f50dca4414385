// The audio renderer against an in-process output that records every call and lets each test
// set how much a stream holds: construction and its checks, the buffer rules and their log
// lines, the gain, the expansion, the controls and their console lines, and a failure on the
// capture thread reaching the main thread.
#include "audio/AudioRenderer.h"
#include "audio/SoundBufferWindow.h"
#include "audio/SurroundOutput.h"
#include "base/RTAssert.h"
#include "capture/DeckLinkCapture.h"
#include "fixtures/CaptureFixtures.h"
#include "fixtures/CapturedOutput.h"
#include "fixtures/ScratchDir.h"
#include "platform/audio_out/AudioOutput.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"
#include "text/Console.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace lumo {
namespace {

using audio_out::SampleType;
using audio_out::StreamHandle;
using decklink::bmdModeHD720p5994;
using decklink::DeviceOptions;
using decklink::S_OK;
using decklink::TestSignalInput;
using lumo::test::InstalledDriver;
using lumo::test::oneDevice;
using lumo::test::ScratchDir;
using lumo::test::slurp;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// An output that plays nothing: each stream's level is what the test set plus what was pushed.
class FakeOutput final : public audio_out::AudioOutput {
public:
    // Nothing here ever drains a stream: the level changes only when a test assigns it or a push
    // succeeds, so a test knows the exact level that each packet meets.
    struct Stream {
        int channels = 0;
        SampleType type = SampleType::int16;
        std::int64_t level = 0;
        std::vector<std::vector<std::uint8_t>> pushes;
        int failingPushCode = 0; // pushes fail with this code when not 0
    };

    // The call is recorded before the failure switch is looked at, so the call list is never empty
    // after a construction attempt, not even a failed one.
    bool initialize(int rate) override {
        calls.push_back("initialize(" + std::to_string(rate) + ")");
        return !failInitialize;
    }
    // The number of streams made so far serves as the index of the current call, and a failed call
    // returns 0 and adds nothing. With failingCreate at 1 the first call yields 101 and the second
    // fails. The default of -1 matches no call.
    StreamHandle createStream(int rate, int channels, SampleType type) override {
        calls.push_back("createStream(" + std::to_string(rate) + ", " + std::to_string(channels) +
                        ", " + (type == SampleType::int16 ? "int16" : "float32") + ")");
        if (static_cast<int>(streams.size()) == failingCreate) {
            return 0;
        }
        // The handle has to be worked out before streams[handle] inserts the entry, since the
        // insertion changes the size. Three calls in a row give 101, 102 and 103.
        const StreamHandle handle = kFirstHandle + static_cast<StreamHandle>(streams.size());
        streams[handle].channels = channels;
        streams[handle].type = type;
        return handle;
    }
    // Handles start at 101, so the default failingPlay of 0 lets every start succeed.
    bool play(StreamHandle stream, bool restart) override {
        calls.push_back("play(" + std::to_string(stream) + (restart ? ", restart)" : ")"));
        return stream != failingPlay;
    }
    // Level queries and pushes are left out of the call list, so tests can compare that list as a
    // whole without caring how often the renderer looks at a level. An unknown handle reads as -1.
    std::int64_t bufferedBytes(StreamHandle stream) override {
        auto found = streams.find(stream);
        return found == streams.end() ? -1 : found->second.level;
    }
    // A refused push leaves both the level and the recorded pushes as they were and only sets the
    // error code. A handle that was never created throws std::out_of_range from at().
    std::int64_t push(StreamHandle stream, const void* data, std::uint32_t length) override {
        Stream& s = streams.at(stream);
        if (s.failingPushCode != 0) {
            error = s.failingPushCode;
            return -1;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // The bytes are copied into the record, so it stays true even if the caller writes over
        // its buffer afterwards.
        s.pushes.emplace_back(bytes, bytes + length);
        // Raising the level by the pushed length is what lets a loop that fills up with silence
        // reach its goal and stop.
        s.level += length;
        return s.level;
    }
    // The code of the last failed push stays until another one fails; a successful push does not
    // reset it.
    int lastError() const override { return error; }
    void setStreamVolume(int volume) override {
        calls.push_back("setStreamVolume(" + std::to_string(volume) + ")");
        streamVolume = volume;
    }
    void release() override { calls.push_back("release()"); }

    static constexpr StreamHandle kFirstHandle = 101;
    // These names rely on the renderer creating its streams in the order basic, expanded,
    // surround. A changed order would make tests look at the wrong stream.
    static constexpr StreamHandle kBasic = kFirstHandle;
    static constexpr StreamHandle kExpanded = kFirstHandle + 1;
    static constexpr StreamHandle kSurround = kFirstHandle + 2;

    bool failInitialize = false;
    int failingCreate = -1; // index of the createStream call that fails
    StreamHandle failingPlay = 0;
    std::vector<std::string> calls;
    std::map<StreamHandle, Stream> streams;
    // -1 lies outside the 0 to 10000 that the tests expect, so a volume that was never set can be
    // told from silence.
    int streamVolume = -1;
    int error = 0;
};

// A capture source on a manually driven device, for the renderer to register with.
struct ManualCapture {
    // Points at an object the device side owns; it stays null until the callback given to the
    // device options has run.
    TestSignalInput* input = nullptr;
    std::optional<InstalledDriver> driver;
    std::optional<DeckLinkCapture> capture;

    ManualCapture() {
        DeviceOptions options;
        options.manualDelivery = true;
        // The callback keeps this object's address, so a ManualCapture has to stay where it was
        // built for as long as the driver can create an input.
        options.onInputCreated = [this](TestSignalInput& created) { input = &created; };
        // The driver is installed before the capture source is built, and the destructor takes the
        // two down in the opposite order, so the capture source never outlives its driver.
        driver.emplace(oneDevice(options));
        // Pending text is written out on both sides of the capture, so only what the construction
        // itself prints is swallowed.
        std::fflush(stdout);
        ::testing::internal::CaptureStdout(); // the capture source's own log lines
        capture.emplace(bmdModeHD720p5994, false);
        std::fflush(stdout);
        ::testing::internal::GetCapturedStdout();
    }
    ~ManualCapture() {
        capture.reset();
        driver.reset();
    }
    // The pointer leads into the optional and is good only as long as this object lives.
    DeckLinkCapture* get() { return &*capture; }
};

using lumo::test::stdoutOf;

// Whether a line is "---------- " and a stamp in the form 2024-01-31_23-59-59.
bool isTimeStampLine(const std::string& line) {
    const std::string head = "---------- ";
    const std::string form = "dddd-dd-dd_dd-dd-dd";
    // The length is compared first, which keeps every index in the loop below inside the line.
    if (line.size() != head.size() + form.size() || line.compare(0, head.size(), head) != 0) {
        return false;
    }
    for (std::size_t i = 0; i < form.size(); ++i) {
        const char c = line[head.size() + i];
        // A 'd' in the form stands for any digit and every other character for itself. Only the
        // shape is checked, so a month of 99 would pass as well.
        if (form[i] == 'd' ? (c < '0' || c > '9') : c != form[i]) {
            return false;
        }
    }
    return true;
}

// The log with each well-formed time-stamp line replaced by a fixed one; a malformed stamp
// stays as it is and fails the comparison.
std::string maskTimeStamps(const std::string& log) {
    // Line ends are kept exactly as found: a last line without a newline gets none added, and an
    // empty log gives an empty text. A missing or extra newline therefore still fails the
    // comparison.
    std::string out;
    std::size_t pos = 0;
    while (pos < log.size()) {
        const std::size_t end = log.find('\n', pos);
        const std::string line =
            log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        out += isTimeStampLine(line) ? "---------- STAMP" : line;
        if (end == std::string::npos) {
            break;
        }
        out += '\n';
        pos = end + 1;
    }
    return out;
}

// A stereo packet whose samples are all different: left 2i+1, right -(2i+1), wrapped to 16 bits.
std::vector<std::int16_t> packet(std::int32_t frames) {
    // The longest packet in these tests has 8000 frames and ends in 15999 and -15999, so nothing
    // wraps there and no two samples are equal. A dropped, repeated or swapped sample always shows
    // in a comparison.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * 2);
    for (std::int32_t i = 0; i < frames; ++i) {
        samples[2 * i] = static_cast<std::int16_t>(2 * i + 1);
        samples[2 * i + 1] = static_cast<std::int16_t>(-(2 * i + 1));
    }
    return samples;
}

// The count is in samples, not in frames or bytes: a stereo packet of 600 frames needs 1200 and
// gives 2400 bytes, in the byte order of the machine.
std::vector<std::uint8_t> bytesOf(const std::int16_t* samples, std::size_t count) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples);
    return std::vector<std::uint8_t>(bytes, bytes + count * 2);
}

// The first `frames` frames of a stereo packet with the front pair copied to the rear pair.
std::vector<std::uint8_t> expanded(const std::vector<std::int16_t>& stereo, std::int32_t frames) {
    // Each frame L R becomes L R L R, 8 bytes in all. Two frames of packet() give 1, -1, 1, -1, 3,
    // -3, 3, -3.
    std::vector<std::int16_t> four;
    for (std::int32_t i = 0; i < frames; ++i) {
        for (int copy = 0; copy < 2; ++copy) {
            four.push_back(stereo[2 * i]);
            four.push_back(stereo[2 * i + 1]);
        }
    }
    return bytesOf(four.data(), four.size());
}

// Joining the pushes lets a test compare the whole sound without regard to where it was split.
std::vector<std::uint8_t> concatenated(const std::vector<std::vector<std::uint8_t>>& pushes) {
    std::vector<std::uint8_t> all;
    for (const auto& push : pushes) {
        all.insert(all.end(), push.begin(), push.end());
    }
    return all;
}

// There has to be at least one message. Constructing a renderer writes one, so any test with a
// renderer may call this.
const std::string& lastConsoleLine() {
    return Console::instance().allMessages().back().text;
}

// Both arguments are taken as regular expressions, so text with special characters must go through
// literal() first. The line number is matched as plain digits, so that edits to the renderer's
// source do not break the tests.
std::string reportFor(const std::string& check, const std::string& message) {
    return "Runtime assertion failed in Audio on line [0-9]+\n# Check: " + check +
           "\n# Message: " + message + "\n";
}

// Escapes the regex characters that occur in the check texts.
std::string literal(const std::string& text) {
    // The checks contain calls and products such as "samples * 2 * channels"; unescaped, the star
    // and the brackets would be read as operators and the report would not match.
    std::string out;
    for (char c : text) {
        if (std::strchr("()*.+?[]{}|^$\\", c) != nullptr) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

TEST(AudioRendererConstruction, StepsInOrderThenRegisteredAndReachable) {
    ManualCapture capture;
    FakeOutput output;
    const std::size_t messagesBefore = Console::instance().allMessages().size();
    {
        AudioRenderer renderer(capture.get(), output);
        EXPECT_THAT(output.calls,
                    ElementsAre("initialize(48000)", "createStream(48000, 2, int16)",
                                "createStream(48000, 4, int16)", "createStream(48000, 6, float32)",
                                "setStreamVolume(7500)", "play(102, restart)",
                                "play(103, restart)"));
        EXPECT_EQ(renderer.basicStream(), FakeOutput::kBasic);
        EXPECT_EQ(renderer.expandedStream(), FakeOutput::kExpanded);
        EXPECT_EQ(renderer.surroundStream(), FakeOutput::kSurround);

        // The console is shared by the whole process and keeps messages from earlier tests, so the
        // count is compared with the one taken before construction.
        ASSERT_EQ(Console::instance().allMessages().size(), messagesBefore + 1);
        EXPECT_EQ(lastConsoleLine(), "Volume: 75%");

        const auto& text = renderer.statisticsText();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->x, 25.0f);
        EXPECT_EQ(text->y, 300.0f);
        EXPECT_EQ(text->text(), "");
        // The console must hold the very same text object, so that what the renderer writes into
        // it is what gets shown.
        EXPECT_EQ(Console::instance().statisticsTexts().back(), text);

        EXPECT_EQ(capture.capture->audioListener().load(), &renderer);
        EXPECT_EQ(&AudioRenderer::instance(), &renderer);
        EXPECT_FLOAT_EQ(renderer.currentVolume(), 0.75f);
        EXPECT_FALSE(renderer.isMuted());
        EXPECT_FALSE(renderer.expandingStereo());
        EXPECT_FALSE(renderer.decodingDTS());
        EXPECT_FALSE(renderer.decodingDD());
        EXPECT_EQ(renderer.currentBoostFactor(), 1);
        // With the list emptied just before the renderer goes out of scope, whatever is in it
        // afterwards comes from the destructor.
        output.calls.clear();
    }
    EXPECT_THAT(output.calls, ElementsAre("release()"));
}

// Each case sets one failure switch and expects construction to throw at that step, with the same
// report on stderr and in error.log. The steps run in the order of the table, so a case also shows
// that the steps before it passed.
TEST(AudioRendererConstruction, EveryFailedStepIsACheckOfAudio) {
    struct Case {
        const char* name;
        std::function<void(FakeOutput&)> breakIt;
        const char* check;
        const char* message;
        bool released; // the output had been initialised and is given back
    };
    const std::vector<Case> cases = {
        {"init", [](FakeOutput& o) { o.failInitialize = true; },
         "BASS_Init(-1, AUDIO_HZ, 0, 0, NULL) == TRUE", "Failed to initialize BASS audio library",
         false},
        {"basic", [](FakeOutput& o) { o.failingCreate = 0; }, "bStream != 0",
         "Failed to initialize basic audio stream.", true},
        {"expanded", [](FakeOutput& o) { o.failingCreate = 1; }, "exStream != 0",
         "Failed to initialize expanded audio stream.", true},
        {"surround", [](FakeOutput& o) { o.failingCreate = 2; }, "dtsStream != 0",
         "Failed to initialize DTS 5.1 stream.", true},
        {"play expanded", [](FakeOutput& o) { o.failingPlay = FakeOutput::kExpanded; },
         "BASS_ChannelPlay(exStream, TRUE) == TRUE", "Failed to start BASS exStream", true},
        {"play surround", [](FakeOutput& o) { o.failingPlay = FakeOutput::kSurround; },
         "BASS_ChannelPlay(dtsStream, TRUE) == TRUE", "Failed to start BASS dtsStream", true},
    };
    ManualCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own scratch directory, because error.log is expected to hold that
        // case's report and nothing from the one before.
        ScratchDir scratch;
        FakeOutput output;
        c.breakIt(output);
        ::testing::internal::CaptureStderr();
        // The exception leaves the constructor, so there is no finished renderer to clean up
        // later: the release() expected below has to come from the construction itself.
        EXPECT_THROW(AudioRenderer(capture.get(), output), RTAssertException);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, MatchesRegex(reportFor(literal(c.check), literal(c.message))));
        EXPECT_EQ(slurp("error.log"), err);
        // A renderer that failed to build must not stay registered, or the capture source would
        // hold a pointer to an object that does not exist. The capture source is shared by all
        // cases, so a leftover would show here.
        EXPECT_EQ(capture.capture->audioListener().load(), nullptr);
        // When initialisation itself fails, the last call is "initialize(48000)" and nothing is
        // given back; after any later failure the last call must be "release()".
        EXPECT_EQ(output.calls.back() == "release()", c.released);
    }
}

// Relies on every other test having destroyed its renderer, since the instance is shared by the
// process. The two texts hold no special characters and so go into the pattern unescaped.
TEST(AudioRendererInstance, IsACheckWhileNoRendererExists) {
    ScratchDir scratch;
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(AudioRenderer::instance(), RTAssertException);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, MatchesRegex(reportFor("singleton != NULL",
                                            "Requested AudioRenderer before initialization")));
    EXPECT_EQ(slurp("error.log"), err);
}

// One renderer on a fresh output per case, on a shared capture source.
class AudioRendererTest : public ::testing::Test {
protected:
    void SetUp() override { renew(); }
    void renew() {
        // The old renderer has to go before its output is replaced: its destructor calls release()
        // on that output, which emplace() would already have destroyed. It also ensures that two
        // renderers never exist at the same time.
        renderer_.reset();
        output_.emplace();
        renderer_.emplace(capture_.get(), *output_);
    }
    void TearDown() override { renderer_.reset(); }

    // The reference belongs to the current output. After renew() it dangles and has to be fetched
    // again.
    FakeOutput::Stream& stream(StreamHandle handle) { return output_->streams.at(handle); }

    // The order matters: the renderer uses the two members above it, and members are destroyed
    // from the last to the first.
    ManualCapture capture_;
    std::optional<FakeOutput> output_;
    std::optional<AudioRenderer> renderer_;
};

// Above the limit, 16000 bytes for stereo and 32000 for expanded sound, about three quarters of
// the packet are kept. A level exactly at the limit is not trimmed. Only the stereo stream logs
// the trim.
TEST_F(AudioRendererTest, OverrunTrimPushesTheFrameCountsOfTheRule) {
    struct Case {
        bool expand;
        std::int32_t frames;
        std::int64_t level;
        std::int32_t pushedFrames;
        const char* log; // with time stamps masked
    };
    // For stereo, 801 frames give trunc(600.75) = 600, already a multiple of 4. For expanded
    // sound, 805 frames give 603, whose low three bits are 3, so 603 + 3 = 606 frames are pushed.
    const std::vector<Case> cases = {
        {false, 800, 20000, 600,
         "---------- STAMP\nAUDIO BUFFER OVERRUN: 20000 > (AUDIO_BUF_OVERRUN_LIMIT * 2)\n"},
        {false, 801, 20000, 600,
         "---------- STAMP\nAUDIO BUFFER OVERRUN: 20000 > (AUDIO_BUF_OVERRUN_LIMIT * 2)\n"},
        // trunc(602.25) = 602, down to a multiple of 4.
        {false, 803, 16001, 600,
         "---------- STAMP\nAUDIO BUFFER OVERRUN: 16001 > (AUDIO_BUF_OVERRUN_LIMIT * 2)\n"},
        {false, 801, 16000, 801, ""},
        {false, 801, 12000, 801, ""},
        {true, 801, 40000, 600, ""},
        // trunc(603.75) = 603, plus its low three bits.
        {true, 805, 40000, 606, ""},
        {true, 801, 32000, 801, ""},
        {true, 801, 32001, 600, ""},
        // The rule would give 2 + 2 = 4 frames of a 3-frame packet; no more than it holds.
        {true, 3, 40000, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.expand ? "expanded " : "stereo ") << c.frames << " at " << c.level);
        // A fresh renderer and output for each case, so the pushes start out empty and the
        // expansion starts out switched off.
        renew();
        if (c.expand) {
            stdoutOf([&] { renderer_->toggleExpandStereo(); });
        }
        const StreamHandle target = c.expand ? FakeOutput::kExpanded : FakeOutput::kBasic;
        const StreamHandle other = c.expand ? FakeOutput::kBasic : FakeOutput::kExpanded;
        stream(target).level = c.level;
        std::vector<std::int16_t> samples = packet(c.frames);
        // onAudio works on the packet in place, so the expected bytes are taken from a copy made
        // before the call.
        const std::vector<std::int16_t> original = samples;

        const std::string log = stdoutOf([&] { renderer_->onAudio(c.frames, samples.data()); });

        EXPECT_EQ(maskTimeStamps(log), c.log);
        // An ASSERT rather than an EXPECT, because the checks below index the first push and must
        // not run without one.
        ASSERT_EQ(stream(target).pushes.size(), 1u);
        EXPECT_TRUE(stream(other).pushes.empty());
        if (c.expand) {
            EXPECT_EQ(stream(target).pushes[0], expanded(original, c.pushedFrames));
        } else {
            // The frames kept are the packet's first ones.
            EXPECT_EQ(stream(target).pushes[0], bytesOf(original.data(), c.pushedFrames * 2u));
        }
    }
}

// The fill repeats while the level is below 12000 bytes for stereo or 24000 for expanded sound.
// From 5000 it takes four steps of 2000: 7000, 9000, 11000, 13000. The last step may overshoot,
// and a level exactly at the threshold gets no silence.
TEST_F(AudioRendererTest, UnderrunFillsWithSilenceStepsAndLogsEachStep) {
    struct Case {
        bool expand;
        std::int64_t level;
        std::size_t stepBytes;
        const char* log;
    };
    const std::vector<Case> cases = {
        {false, 5000, 2000,
         "---------- STAMP\nAUDIO BUFFER UNDERRUN: 5000 < (7000 * 2)\n         NOW BUFFERED: 7000\n"
         "---------- STAMP\nAUDIO BUFFER UNDERRUN: 7000 < (7000 * 2)\n         NOW BUFFERED: 9000\n"
         "---------- STAMP\nAUDIO BUFFER UNDERRUN: 9000 < (7000 * 2)\n         NOW BUFFERED: "
         "11000\n"
         "---------- STAMP\nAUDIO BUFFER UNDERRUN: 11000 < (7000 * 2)\n"
         "         NOW BUFFERED: 13000\n"},
        {false, 11999, 2000,
         "---------- STAMP\nAUDIO BUFFER UNDERRUN: 11999 < (7000 * 2)\n"
         "         NOW BUFFERED: 13999\n"},
        {false, 12000, 2000, ""},
        {true, 17000, 4000,
         "---------- STAMP\nAUDIO BUFFER UNDERRUN: 17000 < (7000 * 4)\n"
         "         NOW BUFFERED: 21000\n"
         "---------- STAMP\nAUDIO BUFFER UNDERRUN: 21000 < (7000 * 4)\n"
         "         NOW BUFFERED: 25000\n"},
        {true, 24000, 4000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.expand ? "expanded " : "stereo ") << c.level);
        renew();
        if (c.expand) {
            stdoutOf([&] { renderer_->toggleExpandStereo(); });
        }
        const StreamHandle target = c.expand ? FakeOutput::kExpanded : FakeOutput::kBasic;
        stream(target).level = c.level;
        std::vector<std::int16_t> samples = packet(801);

        const std::string log = stdoutOf([&] { renderer_->onAudio(801, samples.data()); });

        EXPECT_EQ(maskTimeStamps(log), c.log);
        const auto& pushes = stream(target).pushes;
        // The loop below treats all pushes but the last as silence, and back() needs one to exist,
        // so an empty list ends the test here.
        ASSERT_FALSE(pushes.empty());
        // Zero steps first, then the whole packet (the filled stream is not trimmed).
        for (std::size_t i = 0; i + 1 < pushes.size(); ++i) {
            EXPECT_EQ(pushes[i], std::vector<std::uint8_t>(c.stepBytes, 0)) << i;
        }
        EXPECT_EQ(pushes.back().size(), c.expand ? 801u * 8 : 801u * 4);
    }
}

// The fake refuses each push, so the level stays at 5000 and a loop that only waited for it to
// rise would never end. One underrun entry, which still reads 5000 after the attempt, and one
// failure line are expected.
TEST_F(AudioRendererTest, UnderrunLoopEndsWhenTheOutputRefusesTheSilence) {
    stream(FakeOutput::kBasic).level = 5000;
    stream(FakeOutput::kBasic).failingPushCode = audio_out::kErrorNotAvail;
    std::vector<std::int16_t> samples = packet(801);
    const std::string log = stdoutOf([&] { renderer_->onAudio(801, samples.data()); });
    EXPECT_EQ(maskTimeStamps(log), "---------- STAMP\nAUDIO BUFFER UNDERRUN: 5000 < (7000 * 2)\n"
                                   "         NOW BUFFERED: 5000\n"
                                   "Failed to push audio data to stream: BASS_ERROR_NOTAVAIL\n");
}

// Each window keeps the rules' shape: the fill up to its level in steps of a sixth of it, the
// trim above four thirds of it (or above the device's head start over the fill, where that is
// more), for the stereo and the expanded stream alike, from the packet
// after it was set on. Levels one byte either side of each threshold.
TEST_F(AudioRendererTest, EveryWindowFillsAndTrimsAtItsOwnLevels) {
    struct Case {
        double ms;
        std::uint32_t fillFrames, trimFrames, stepFrames;
        const char* console;
    };
    // At 48 frames per millisecond, 20 ms are 960 frames and a step is 160. Four thirds would be
    // 1280, but 960 + 512 = 1472 is more and wins. At 40 ms, four thirds give 2560 against 2432,
    // so the proportion wins; the two rules meet at 32 ms. The upper figure on the console is the
    // trim level: 1472 / 48 = 30.7 ms.
    const std::vector<Case> cases = {
        // Short windows: the room above the fill is at least the device's head start (two
        // periods, 512 frames).
        {5, 240, 752, 40, "Sound buffer: 5.0-15.7 ms"},
        {20, 960, 1472, 160, "Sound buffer: 20.0-30.7 ms"},
        {22.5, 1080, 1592, 180, "Sound buffer: 22.5-33.2 ms"},
        {30, 1440, 1952, 240, "Sound buffer: 30.0-40.7 ms"},
        {40, 1920, 2560, 320, "Sound buffer: 40.0-53.3 ms"},
        {62.5, 3000, 4000, 500, "Sound buffer: 62.5-83.3 ms"},
        {200, 9600, 12800, 1600, "Sound buffer: 200.0-266.7 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        // The number of 16-bit words in a frame tells the two streams apart and turns frames into
        // bytes: 960 frames are 3840 bytes in stereo and 7680 expanded.
        for (const std::uint32_t words : {2u, 4u}) {
            SCOPED_TRACE(words == 2 ? "stereo" : "expanded");
            const StreamHandle target = words == 2 ? FakeOutput::kBasic : FakeOutput::kExpanded;
            const std::int64_t fill = std::int64_t{c.fillFrames} * 2 * words;
            const std::int64_t trim = std::int64_t{c.trimFrames} * 2 * words;
            const std::size_t step = std::size_t{c.stepFrames} * 2 * words;
            struct Level {
                std::int64_t level;
                std::size_t silenceSteps;
                bool trimmed;
            };
            // One step from exactly fill - step lands on the fill level, which is enough. One byte
            // less lands on fill - 1 and needs a second step: in the 62.5 ms stereo window 10000
            // goes to 12000, while 9999 goes to 11999 and then 13999.
            for (const Level& l : {Level{fill - 1, 1, false}, Level{fill, 0, false},
                                   Level{fill - std::int64_t(step), 1, false},
                                   Level{fill - std::int64_t(step) - 1, 2, false},
                                   Level{trim, 0, false}, Level{trim + 1, 0, true}}) {
                SCOPED_TRACE(l.level);
                renew();
                const auto window = SoundBufferWindow::fromMilliseconds(c.ms);
                // The window is dereferenced below, which an empty optional would not allow.
                ASSERT_TRUE(window.has_value());
                stdoutOf([&] { renderer_->setBufferWindow(*window); });
                // Has to be read before the expansion is switched on, since that switch writes a
                // console line of its own and would then be the last one.
                EXPECT_EQ(lastConsoleLine(), c.console);
                EXPECT_EQ(renderer_->bufferWindow(), *window);
                if (words == 4) {
                    stdoutOf([&] { renderer_->toggleExpandStereo(); });
                }
                stream(target).level = l.level;
                std::vector<std::int16_t> samples = packet(800);
                const std::string log = stdoutOf([&] { renderer_->onAudio(800, samples.data()); });

                const auto& pushes = stream(target).pushes;
                // Also guards the loop and back() below, which rely on this exact number of
                // pushes.
                ASSERT_EQ(pushes.size(), l.silenceSteps + 1);
                for (std::size_t i = 0; i < l.silenceSteps; ++i) {
                    EXPECT_EQ(pushes[i], std::vector<std::uint8_t>(step, 0)) << i;
                }
                // Three quarters of 800 are 600, a multiple of both 4 and 8, so the rounding rules
                // of the two streams give the same count here and one figure serves both.
                EXPECT_EQ(pushes.back().size(), (l.trimmed ? 600u : 800u) * 2 * words);
                // Only underrun lines are looked for, because the overrun line appears for stereo
                // alone.
                EXPECT_EQ(log.find("UNDERRUN") != std::string::npos, l.silenceSteps > 0) << log;
            }
        }
    }
}

TEST(SoundBufferWindow, RefusesWhatIsOutsideItsRange) {
    // A window built without arguments equals the one of 62.5 ms, which is why the tests that
    // never set a window meet thresholds of 12000 and 16000 bytes.
    EXPECT_EQ(SoundBufferWindow::fromMilliseconds(62.5), SoundBufferWindow());
    // The ends of the range, 5 and 200, are accepted by the tables in this file, so 4.99 and
    // 200.01 lie just outside. NaN is a case of its own: it compares false with everything, so a
    // test for too small or too large alone would let it through.
    for (const double ms : {4.99, 0.0, -30.0, 200.01, 1e9, std::nan(""), HUGE_VAL}) {
        EXPECT_FALSE(SoundBufferWindow::fromMilliseconds(ms).has_value()) << ms;
    }
}

// The six-channel stream follows the window's fill level; its room above it scales as the
// window does but never falls below what holds one AC-3 frame.
TEST(SurroundOutputWindow, RoomAboveTheFillScalesButHoldsAnAc3Frame) {
    struct Case {
        double ms;
        std::uint32_t limit;
    };
    // A frame has 24 bytes here, so 62.5 ms fill to 3000 * 24 = 72000 with two thirds of that,
    // 48000, as room above. At 20 ms two thirds of 23040 would be only 15360, so the room stays at
    // 48000. An AC-3 frame of 1536 samples takes 36864 bytes and fits.
    for (const Case& c : {Case{62.5, 72000 + 48000}, Case{20, 23040 + 48000}, Case{5, 5760 + 48000},
                          Case{200, 230400 + 153600}}) {
        SCOPED_TRACE(c.ms);
        FakeOutput output;
        const StreamHandle handle = output.createStream(48000, 6, SampleType::float32);
        SurroundOutput surround(output, handle);
        // The 12 counts 16-bit words: six channels of 32-bit floats.
        surround.setFillLevel(SoundBufferWindow::fromMilliseconds(c.ms)->fillBytes(12));
        EXPECT_EQ(surround.overrunLimitBytes(), c.limit);
        SurroundOutput::Block block{};
        // Exactly at the limit the block still goes out. The level is also above the fill, so no
        // silence is added and the one push is the block itself.
        output.streams.at(handle).level = c.limit;
        stdoutOf([&] { surround.pushBlock(block, "failed"); });
        EXPECT_EQ(output.streams.at(handle).pushes.size(), 1u);
        // The successful push raised the level, so it is set again to stand exactly one byte above
        // the limit.
        output.streams.at(handle).level = c.limit + 1;
        const std::string log = stdoutOf([&] { surround.pushBlock(block, "failed"); });
        EXPECT_EQ(output.streams.at(handle).pushes.size(), 1u) << "dropped above the limit";
        // A block above the limit is dropped whole, not shortened like a stereo packet, and is
        // counted as well as logged.
        EXPECT_EQ(surround.droppedBlocks(), 1u);
        EXPECT_NE(log.find("AUDIO BUFFER OVERRUN"), std::string::npos);
    }
}

TEST_F(AudioRendererTest, StatisticsTextShowsTheLevelOfTheLatestStream) {
    struct Case {
        StreamHandle stream;
        std::uint32_t wordsPerFrame;
        std::int64_t level;
        const char* text;
    };
    // The first two lines use the level as found, the third the level after filling. For 9600
    // stereo bytes at 192 bytes per millisecond that is 50 ms, and 13600 / 192 = 70.8 ms behind
    // the picture. The buffer time is cut off, not rounded: 24000 / 384 = 62.5 shows as 62. In the
    // last row 123456789000 wraps to 3197704712, and divided by 1152000 that gives 2775.
    const std::vector<Case> cases = {
        // The level found, and the sound's delay once the stream is filled: two silence steps
        // take 9,600 bytes to 13,600.
        {FakeOutput::kBasic, 2, 9600,
         "Audio data buffered:     9600 Byte \nAudio buffer time:         50 ms\n"
         "Sound behind picture:  70.8 ms"},
        {FakeOutput::kBasic, 2, 16000,
         "Audio data buffered:    16000 Byte \nAudio buffer time:         83 ms\n"
         "Sound behind picture:  83.3 ms"},
        {FakeOutput::kExpanded, 4, 24000,
         "Audio data buffered:    24000 Byte \nAudio buffer time:         62 ms\n"
         "Sound behind picture:  62.5 ms"},
        {FakeOutput::kSurround, 12, 72000,
         "Audio data buffered:    72000 Byte \nAudio buffer time:         62 ms\n"
         "Sound behind picture:  62.5 ms"},
        // The time is worked out in unsigned 32-bit arithmetic: d * 1000 wraps. The delay is
        // not.
        {FakeOutput::kSurround, 12, 123456789,
         "Audio data buffered: 123456789 Byte \nAudio buffer time:       2775 ms\n"
         "Sound behind picture: 107167.4 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // The cases share one renderer, and filling raises the level, so each case sets its own
        // before the update.
        stream(c.stream).level = c.level;
        stdoutOf([&] { renderer_->updateBufferStatus(c.stream, c.wordsPerFrame); });
        EXPECT_EQ(renderer_->statisticsText()->text(), c.text);
    }
    // 9600 stereo bytes read as 9600 Byte and 50 ms.
    stream(FakeOutput::kBasic).level = 9600;
    stdoutOf([&] { renderer_->updateBufferStatus(FakeOutput::kBasic, 2); });
    EXPECT_THAT(renderer_->statisticsText()->text(), ::testing::HasSubstr(" 9600 Byte"));
    EXPECT_THAT(renderer_->statisticsText()->text(), ::testing::HasSubstr(" 50 ms"));

    // Through the packet path: the stream the packet went to.
    stdoutOf([&] { renderer_->toggleExpandStereo(); });
    // 30000 lies between the expanded stream's fill and trim levels, so nothing is added or cut
    // and both times come from the same level: 30000 / 384 = 78.1.
    stream(FakeOutput::kExpanded).level = 30000;
    std::vector<std::int16_t> samples = packet(801);
    // The text still reads 30000 after the call, so the level shown is the one the packet met,
    // without the packet's own bytes.
    renderer_->onAudio(801, samples.data());
    EXPECT_EQ(renderer_->statisticsText()->text(),
              "Audio data buffered:    30000 Byte \nAudio buffer time:         78 ms\n"
              "Sound behind picture:  78.1 ms");

    // In a shorter window the fill, and so the delay, is shorter: 1,000 bytes of the stereo
    // stream are filled to 20 ms (3,840 bytes) in steps of 640.
    renew();
    stdoutOf([&] { renderer_->setBufferWindow(*SoundBufferWindow::fromMilliseconds(20)); });
    // Five steps of 640 take 1000 to 4200, the first value not below 3840, and 4200 / 192 = 21.9
    // ms.
    stream(FakeOutput::kBasic).level = 1000;
    stdoutOf([&] { renderer_->updateBufferStatus(FakeOutput::kBasic, 2); });
    EXPECT_EQ(renderer_->statisticsText()->text(),
              "Audio data buffered:     1000 Byte \nAudio buffer time:          5 ms\n"
              "Sound behind picture:  21.9 ms");
}

// The factor is one plus the steps, taken as an unsigned 16-bit number, so -2 gives 65535, and any
// sample but 0 hits a limit. With factor 3, 10922 becomes 32766 and just fits, while 10923 would
// be 32769 and is held at 32767. The limits are not symmetrical: -16384 doubled is exactly -32768.
TEST_F(AudioRendererTest, GainSaturatesAtTheSixteenBitLimits) {
    struct Case {
        int boostSteps; // added to the factor 1
        std::int16_t in;
        std::int16_t out;
    };
    const std::vector<Case> cases = {
        {0, 32767, 32767},    {0, -32768, -32768}, {1, 1000, 2000},   {1, -1, -2},
        {1, 20000, 32767},    {1, -20000, -32768}, {1, 16383, 32766}, {1, 16384, 32767},
        {1, -16384, -32768},  {1, -16385, -32768}, {2, 10922, 32766}, {2, 10923, 32767},
        {-2, 1, 32767},       {-2, -1, -32768},    {-2, 0, 0},        {-2, 32767, 32767},
        {-2, -32768, -32768},
    };
    for (bool expand : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << (expand ? "expanded " : "stereo ") << "boost +"
                                              << c.boostSteps << " of " << c.in);
            renew();
            stdoutOf([&] {
                if (expand) {
                    renderer_->toggleExpandStereo();
                }
                // A boost of 0 is not called at all, so those rows test the factor a new renderer
                // starts with.
                if (c.boostSteps != 0) {
                    renderer_->boostAudioLevels(c.boostSteps);
                }
            });
            const StreamHandle target = expand ? FakeOutput::kExpanded : FakeOutput::kBasic;
            // Both values lie between the fill and the trim level of their stream, so the single
            // push is the packet itself.
            stream(target).level = expand ? 28000 : 14000; // no fill, no trim
            std::vector<std::int16_t> samples = {c.in, c.in, 7, -7};
            // The second frame, 7 and -7, under the same factor.
            const bool full = c.boostSteps == -2;
            // With factor 65535 even 7 is far beyond the limits. Otherwise the product is exact:
            // one step gives 14 and -14, two give 21 and -21.
            const auto up = static_cast<std::int16_t>(full ? 32767 : 7 * (1 + c.boostSteps));
            const auto down = static_cast<std::int16_t>(full ? -32768 : -7 * (1 + c.boostSteps));
            renderer_->onAudio(2, samples.data());
            // In place, on every sample of the packet.
            EXPECT_THAT(samples, ElementsAre(c.out, c.out, up, down));
            // The expanded frames are built from the samples after the gain, so the gain must be
            // applied before the copying, and only once.
            const std::vector<std::int16_t> pushed =
                expand ? std::vector<std::int16_t>{c.out, c.out, c.out, c.out, up, down, up, down}
                       : samples;
            ASSERT_EQ(stream(target).pushes.size(), 1u);
            EXPECT_EQ(stream(target).pushes[0], bytesOf(pushed.data(), pushed.size()));
        }
    }
}

// The expansion buffer holds 3200 frames and a longer packet goes out in several pushes. The trim
// looks at the whole packet first: 8000 frames become 6000, sent as 3200 and 2800. Trimming each
// piece on its own would give other counts.
TEST_F(AudioRendererTest, ExpansionOfALongPacketGoesOutInPiecesOfTheBuffer) {
    struct Case {
        std::int32_t frames;
        std::int64_t level;
        std::vector<std::size_t> pieceFrames;
    };
    // 24000 bytes is exactly the expanded stream's fill level, so no silence is pushed that would
    // show up among the pieces.
    const std::vector<Case> cases = {
        {801, 24000, {801}},
        {3200, 24000, {3200}},
        {3201, 24000, {3200, 1}},
        {8000, 24000, {3200, 3200, 1600}},
        // Trimmed by the rule on the whole packet: 6000 frames, then split.
        {8000, 40000, {3200, 2800}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        renew();
        stdoutOf([&] { renderer_->toggleExpandStereo(); });
        stream(FakeOutput::kExpanded).level = c.level;
        std::vector<std::int16_t> samples = packet(c.frames);
        renderer_->onAudio(c.frames, samples.data());
        const auto& pushes = stream(FakeOutput::kExpanded).pushes;
        std::vector<std::size_t> pieces;
        std::size_t total = 0;
        for (const auto& push : pushes) {
            // An expanded frame has four 16-bit samples, hence 8 bytes.
            pieces.push_back(push.size() / 8);
            total += push.size() / 8;
        }
        EXPECT_EQ(pieces, c.pieceFrames);
        // Comparing the joined pieces shows that no frame is lost, repeated or out of order where
        // two pieces meet. The packet may be used as the reference after the call because a factor
        // of 1 leaves its samples unchanged.
        EXPECT_EQ(concatenated(pushes), expanded(samples, static_cast<std::int32_t>(total)));
    }
}

// Unlike a failed push to the expanded stream, which throws, a failed stereo push loses only its
// packet. Some codes have a line of their own and the rest pass without one. The texts are
// compared to the last character, including the full stop that only the MEM line has.
TEST_F(AudioRendererTest, FailedStereoPushIsLoggedByCodeAndTheNextPacketPlays) {
    struct Case {
        int code;
        const char* line;
    };
    const std::vector<Case> cases = {
        {audio_out::kErrorMem, "Failed to push audio data to stream: BASS_ERROR_MEM.\n"},
        {audio_out::kErrorHandle, "Failed to push audio data to stream: BASS_ERROR_HANDLE\n"},
        {audio_out::kErrorIllParam, "Failed to push audio data to stream: BASS_ERROR_ILLPARAM\n"},
        {audio_out::kErrorNotAvail, "Failed to push audio data to stream: BASS_ERROR_NOTAVAIL\n"},
        {audio_out::kErrorEnded, "Failed to push audio data to stream: BASS_ERROR_ENDED\n"},
        {audio_out::kErrorInit, ""},
        {audio_out::kErrorDevice, ""},
        {3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        renew();
        stream(FakeOutput::kBasic).level = 14000;
        stream(FakeOutput::kBasic).failingPushCode = c.code;
        std::vector<std::int16_t> samples = packet(801);
        // Declared outside the macro, so that the text captured inside EXPECT_NO_THROW can still
        // be compared afterwards.
        std::string log;
        EXPECT_NO_THROW(log = stdoutOf([&] { renderer_->onAudio(801, samples.data()); }));
        EXPECT_EQ(log, c.line);
        // Only the failure is lifted. The refused push left the level at 14000, so the second
        // packet again needs neither fill nor trim and has nothing to log.
        stream(FakeOutput::kBasic).failingPushCode = 0;
        EXPECT_EQ(stdoutOf([&] { renderer_->onAudio(801, samples.data()); }), "");
        EXPECT_EQ(stream(FakeOutput::kBasic).pushes.size(), 1u);
    }
}

// The first packet goes to the expanded stream and the second to the basic one, yet the basic
// stream is started once over both. Starting it again for the second packet would restart it and
// show as another call.
TEST_F(AudioRendererTest, BasicStreamStartsWithTheFirstPcmPacketWhicheverStreamGetsIt) {
    stdoutOf([&] { renderer_->toggleExpandStereo(); });
    // Removes the calls of the construction, which include the starts of the other two streams.
    output_->calls.clear();
    std::vector<std::int16_t> samples = packet(801);
    stream(FakeOutput::kExpanded).level = 24000;
    renderer_->onAudio(801, samples.data());
    stdoutOf([&] { renderer_->toggleExpandStereo(); });
    stream(FakeOutput::kBasic).level = 12000;
    renderer_->onAudio(801, samples.data());
    EXPECT_THAT(output_->calls, ElementsAre("play(101, restart)"));
}

// The steps run on one renderer, so each row starts from the state the row before left, and moving
// or removing a row changes those after it. Muting sends 0 to the output but keeps the stored
// volume, so unmuting can bring back the 7500.
TEST_F(AudioRendererTest, VolumeClampsUnmutesAndReachesTheOutput) {
    struct Step {
        const char* name;
        std::function<void(AudioRenderer&)> act;
        float volume;
        bool muted;
        int outputVolume;
        const char* line;
    };
    // Sums are clamped to the range from 0 to 1 before they are stored: 0.75 + 0.5 ends at 1.0,
    // and the following -2 counts from there. After the clamp at 0, +0.5 gives exactly 0.5, with
    // nothing left over from the excess.
    const std::vector<Step> steps = {
        {"start", [](AudioRenderer&) {}, 0.75f, false, 7500, "Volume: 75%"},
        {"mute", [](AudioRenderer& r) { r.toggleSound(); }, 0.75f, true, 0, "Sound disabled"},
        {"unmute", [](AudioRenderer& r) { r.toggleSound(); }, 0.75f, false, 7500, "Sound enabled"},
        {"mute again", [](AudioRenderer& r) { r.toggleSound(); }, 0.75f, true, 0, "Sound disabled"},
        // A volume change unmutes without a word about it.
        {"+0.5 clamps to full", [](AudioRenderer& r) { r.adjustVolume(0.5); }, 1.0f, false, 10000,
         "Volume: 100%"},
        {"mute at full", [](AudioRenderer& r) { r.toggleSound(); }, 1.0f, true, 0,
         "Sound disabled"},
        {"-2 clamps to silence", [](AudioRenderer& r) { r.adjustVolume(-2); }, 0.0f, false, 0,
         "Volume: 0%"},
        {"-0.1 stays at silence", [](AudioRenderer& r) { r.adjustVolume(-0.1); }, 0.0f, false, 0,
         "Volume: 0%"},
        {"+0.5", [](AudioRenderer& r) { r.adjustVolume(0.5); }, 0.5f, false, 5000, "Volume: 50%"},
        {"+0.25", [](AudioRenderer& r) { r.adjustVolume(0.25); }, 0.75f, false, 7500,
         "Volume: 75%"},
        {"mute", [](AudioRenderer& r) { r.toggleSound(); }, 0.75f, true, 0, "Sound disabled"},
        {"+0 unmutes", [](AudioRenderer& r) { r.adjustVolume(0); }, 0.75f, false, 7500,
         "Volume: 75%"},
        {"mute after the unmuting", [](AudioRenderer& r) { r.toggleSound(); }, 0.75f, true, 0,
         "Sound disabled"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const std::size_t before = Console::instance().allMessages().size();
        s.act(*renderer_);
        // The first row does nothing and only checks the state and the line left by construction;
        // every other row must write exactly one message.
        if (std::string(s.name) != "start") {
            EXPECT_EQ(Console::instance().allMessages().size(), before + 1);
        }
        // Exact comparison is fine here: 0, 0.5, 0.75 and 1 can all be held exactly in a float.
        EXPECT_EQ(renderer_->currentVolume(), s.volume);
        EXPECT_EQ(renderer_->isMuted(), s.muted);
        EXPECT_EQ(output_->streamVolume, s.outputVolume);
        EXPECT_EQ(lastConsoleLine(), s.line);
    }
}

// The toggles run one after another on the same renderer, and each row lists all three flags, so a
// switch that disturbed another one would be noticed.
TEST_F(AudioRendererTest, SwitchesFlipTheirFlagAndTheNextPacketFollows) {
    struct Step {
        void (AudioRenderer::*toggle)();
        const char* line;
        bool expand;
        bool dts;
        bool dd;
    };
    const std::vector<Step> steps = {
        {&AudioRenderer::toggleExpandStereo, "Stereo -> Surround sound expansion: enabled", true,
         false, false},
        {&AudioRenderer::toggleDTSDecoding, "DTS decoding enabled", true, true, false},
        {&AudioRenderer::toggleDDDecoding, "DD decoding enabled", true, true, true},
        {&AudioRenderer::toggleExpandStereo, "Stereo -> Surround sound expansion: disabled", false,
         true, true},
        {&AudioRenderer::toggleDTSDecoding, "DTS decoding disabled", false, false, true},
        {&AudioRenderer::toggleDDDecoding, "DD decoding disabled", false, false, false},
    };
    std::vector<std::int16_t> samples = packet(801);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        // The levels are set again for every step because each packet raises one of them. At
        // exactly the fill level there is no silence and no trim, so one packet makes one push.
        stream(FakeOutput::kBasic).level = 12000;
        stream(FakeOutput::kExpanded).level = 24000;
        // Pushes add up over the steps, so the growth is checked and not the total.
        const std::size_t basicBefore = stream(FakeOutput::kBasic).pushes.size();
        const std::size_t expandedBefore = stream(FakeOutput::kExpanded).pushes.size();
        (*renderer_.*s.toggle)();
        EXPECT_EQ(lastConsoleLine(), s.line);
        EXPECT_EQ(renderer_->expandingStereo(), s.expand);
        EXPECT_EQ(renderer_->decodingDTS(), s.dts);
        EXPECT_EQ(renderer_->decodingDD(), s.dd);
        // Plain PCM is never consumed by the decoder switches: it plays on the chosen stream.
        renderer_->onAudio(801, samples.data());
        EXPECT_EQ(stream(FakeOutput::kBasic).pushes.size(), basicBefore + (s.expand ? 0 : 1));
        EXPECT_EQ(stream(FakeOutput::kExpanded).pushes.size(), expandedBefore + (s.expand ? 1 : 0));
        EXPECT_TRUE(stream(FakeOutput::kSurround).pushes.empty());
    }
}

// The deltas build on one another, starting from the factor 1. The sum is reduced modulo 65536 and
// a result of 0 is replaced by 1, since a factor of 0 would silence the sound.
TEST_F(AudioRendererTest, BoostWrapsModuloSixteenBitsAndNeverReachesZero) {
    struct Step {
        int delta;
        std::uint16_t factor;
    };
    // Worked through at the end of the table: 4 - 65541 = -65537, which wraps to 65535, and 65535
    // + 100000 = 165535, which less 2 * 65536 leaves 34463. Adding 65536 changes nothing.
    const std::vector<Step> steps = {
        {-1, 1},     // 0 becomes 1
        {-2, 65535}, // 1 - 2 wraps around
        {1, 1},      // 65536 wraps to 0, which becomes 1
        {3, 4},      {65536, 4}, {-65541, 65535}, {100000, 34463},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.delta);
        renderer_->boostAudioLevels(s.delta);
        EXPECT_EQ(renderer_->currentBoostFactor(), s.factor);
        EXPECT_EQ(lastConsoleLine(), "Boosting audio levels by factor: " +
                                         std::to_string(s.factor) + " -- may cause clipping");
    }
}

TEST_F(AudioRendererTest, DestructorReleasesTheOutputAndInstanceFailsAfterwards) {
    // The failed request at the end also writes an error.log, which belongs in a scratch
    // directory.
    ScratchDir scratch;
    output_->calls.clear();
    // TearDown resets the optional once more, which does nothing when it is already empty.
    renderer_.reset();
    EXPECT_THAT(output_->calls, ElementsAre("release()"));
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(AudioRenderer::instance(), RTAssertException);
    ::testing::internal::GetCapturedStderr();
}

// A failed push to the expanded stream is raised on the capture thread, caught by the capture
// source at its callback boundary and raised again on the main thread when it asks.
TEST(AudioRendererFailure, ExpandedPushFailureReachesTheMainThreadThroughTheCapture) {
    ScratchDir scratch;
    ManualCapture capture;
    FakeOutput output;
    // Declared after the capture source and the output, so it is destroyed before them; its
    // destructor still needs the output.
    AudioRenderer renderer(capture.get(), output);
    stdoutOf([&] { renderer.toggleExpandStereo(); });
    // At the fill level no silence is due, so the push that fails is the one carrying the expanded
    // packet.
    output.streams.at(FakeOutput::kExpanded).level = 24000;
    output.streams.at(FakeOutput::kExpanded).failingPushCode = audio_out::kErrorNotAvail;
    capture.capture->start();
    // The pointer is filled in by the device's callback, so it is checked before a frame is
    // delivered through it.
    ASSERT_NE(capture.input, nullptr);

    ::testing::internal::CaptureStderr();
    // The device sees success although the renderer threw: the exception must not travel through
    // the callback into the device's code. The capture source keeps it for later.
    EXPECT_EQ(capture.input->deliverFrame(0), S_OK);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The check text is full of brackets and stars and has to be escaped; the message has no
    // special characters and goes in as it is.
    const std::string expected =
        reportFor(literal("BASS_StreamPutData(exStream, exBuffer, samples * 2 * channels) != -1"),
                  "Failed to forward expanded audio to BASS");
    EXPECT_THAT(err, MatchesRegex(expected));
    EXPECT_THAT(slurp("error.log"), MatchesRegex(expected));
    // The failure can be asked about without being raised; only the next call throws it, in the
    // thread that makes that call.
    EXPECT_TRUE(capture.capture->captureFailed());
    EXPECT_THROW(capture.capture->raiseCaptureFailure(), RTAssertException);
    // Stopped before the renderer is called by hand, so the direct call below does not run
    // alongside a delivery.
    capture.capture->stop();

    // Called directly, the packet path raises the failure itself.
    std::vector<std::int16_t> samples = packet(801);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(renderer.onAudio(801, samples.data()), RTAssertException);
    ::testing::internal::GetCapturedStderr();
}

} // namespace
} // namespace lumo
