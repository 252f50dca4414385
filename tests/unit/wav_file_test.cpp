// The WAV reader and the test signal's audio taken from a file: which files are accepted and
// what a refused one says, the looped copy, the LUMO_DEVICES argument, and the packets the
// device delivers (each frame's own duration, bit for bit, across the loop's end).
#include "fixtures/CaptureFixtures.h"
#include "fixtures/CapturedOutput.h"
#include "fixtures/ScopedEnv.h"
#include "fixtures/ScratchDir.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"
#include "platform/decklink/testsignal/WavFile.h"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace lumo::decklink {
namespace {

using test::ScratchDir;
using test::writeBytes;
using ::testing::HasSubstr;

// The braces build the string from a list of two characters, so a zero byte is kept and the result
// is two bytes long for every value: 1 gives 01 00. A constructor taking a C string would stop at
// the zero.
std::string le16(std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
// The low half goes first, so the four bytes come out in little-endian order: 48000 (0xBB80) gives
// 80 BB 00 00.
std::string le32(std::uint32_t v) {
    return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16));
}
// The size field holds the body's length unless a declared size is given, which lets a test write
// a chunk whose header disagrees with its content. An odd body gets a padding byte that the size
// does not count: "abc" is written with size 3 and takes 8 + 3 + 1 = 12 bytes. The padding follows
// the real body, not the declared size.
std::string chunk(const std::string& id, const std::string& body,
                  std::optional<std::uint32_t> declared = std::nullopt) {
    std::string out = id + le32(declared.value_or(static_cast<std::uint32_t>(body.size()))) + body;
    if (body.size() % 2 == 1) {
        out += '\0';
    }
    return out;
}
// The 16-byte body of a plain format chunk. The block size and the byte rate are derived from the
// other fields, so a case that changes the channels or the bits stays consistent: 2 channels of 16
// bits at 48000 Hz give 4 bytes a frame and 192000 bytes a second.
std::string fmt(std::uint16_t code, std::uint16_t channels, std::uint32_t rate,
                std::uint16_t bits) {
    const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
    return le16(code) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}
// The extensible form with the given sub-format code.
std::string extensibleFmt(std::uint16_t subFormat) {
    // The length is passed because the bytes begin with zeros; without it the string would end up
    // empty. With the two bytes of the sub-format before them, they make up a 16-byte identifier.
    const std::string tail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    // The 22 is the number of bytes that come after it: 2 + 4 + 2 + 14. The outer code 0xFFFE is
    // the same for every sub-format, so a reader has to look at the sub-format to tell PCM from
    // float.
    return fmt(0xFFFE, 2, 48000, 16) + le16(22) + le16(16) + le32(3) + le16(subFormat) + tail;
}
// The size counts "WAVE" and the chunks but not the 8 bytes before them. Cases that append a data
// chunk to the result leave this size at 28 (4 + 24 for the format chunk) while the file goes on,
// so they also need a reader that does not stop there.
std::string riff(const std::string& chunks) {
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// Six sample frames, every sample different (including bytes above 0x7F).
const std::vector<std::int16_t> kSamples = {1, -1, 2, -2, 300, -300, 0x7F80, -0x7F80, 5, 6, 7, 8};
// The count is in samples, not in sample frames; the default writes all 12, which is 24 bytes or 6
// stereo frames.
std::string sampleBytes(std::size_t count = kSamples.size()) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        // The cast keeps the bit pattern of a negative sample: -1 becomes 0xFFFF and is written as
        // FF FF.
        out += le16(static_cast<std::uint16_t>(kSamples[i]));
    }
    return out;
}

TEST(WavFile, ReadsFortyEightKilohertzSixteenBitStereoPcmBitForBit) {
    struct Case {
        const char* name;
        std::string file;
        std::size_t frames;
    };
    // The last number is the sample frames expected, at 4 bytes each. The cut file declares 24
    // bytes but holds 21, so 5 frames (20 bytes) count and the odd byte is dropped.
    const Case cases[] = {
        {"plain", riff(chunk("fmt ", fmt(1, 2, 48000, 16)) + chunk("data", sampleBytes())), 6},
        {"extensible PCM", riff(chunk("fmt ", extensibleFmt(1)) + chunk("data", sampleBytes())), 6},
        // Other chunks, one of odd size (padded), before and after the sound.
        {"other chunks",
         riff(chunk("LIST", "abc") + chunk("fmt ", fmt(1, 2, 48000, 16)) + chunk("fact", "1234") +
              chunk("data", sampleBytes()) + chunk("id3 ", "x")),
         6},
        // Written by a program that could not seek back: the size says "as much as there is".
        {"open-ended size",
         riff(chunk("fmt ", fmt(1, 2, 48000, 16))) + "data" + le32(0xFFFFFFFF) + sampleBytes(), 6},
        // A cut-off file: the whole frames there are.
        {"cut in a frame",
         riff(chunk("fmt ", fmt(1, 2, 48000, 16))) + "data" + le32(24) +
             sampleBytes().substr(0, 21),
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        writeBytes("sound.wav", c.file);
        const WavFile file = WavFile::read("sound.wav");
        EXPECT_EQ(file.sampleFrames(), c.frames);
        // Samples are interleaved left and right, so the comparison takes two values per frame: 10
        // of the 12 for the cut file. Comparing whole vectors also catches extra samples at the
        // end.
        EXPECT_EQ(file.samples(),
                  std::vector<std::int16_t>(kSamples.begin(),
                                            kSamples.begin() +
                                                static_cast<std::ptrdiff_t>(2 * c.frames)));
    }
}

// Each case pins the whole message, so a change to the reader's wording or to its ffmpeg advice
// has to be made here too.
TEST(WavFile, RefusedFilesSayWhatIsWrongAndHowToFixIt) {
    struct Case {
        const char* name;
        // An absent value and an empty string are different cases: the first writes no file at
        // all, the second a file of zero bytes.
        std::optional<std::string> file; // nullopt: no such file
        const char* problem;
    };
    const std::string data = chunk("data", sampleBytes());
    // Apart from the missing and the non-WAV files, each case has one fault. The extensible float
    // file is reported by its outer code, 65534 (0xFFFE), not by its sub-format 3. The two damaged
    // format chunks differ in kind: one has 4 bytes where 16 are needed, the other declares 400
    // but the file ends after 16.
    const Case cases[] = {
        {"missing", std::nullopt, "cannot be opened (No such file or directory)"},
        {"empty", std::string(), "is not a WAV file"},
        {"not RIFF", std::string("OggS") + std::string(40, '\0'), "is not a WAV file"},
        {"44.1 kHz", riff(chunk("fmt ", fmt(1, 2, 44100, 16)) + data),
         "holds 44100 Hz, 2-channel, 16-bit PCM"},
        {"mono", riff(chunk("fmt ", fmt(1, 1, 48000, 16)) + data),
         "holds 48000 Hz, 1-channel, 16-bit PCM"},
        {"5.1", riff(chunk("fmt ", fmt(1, 6, 48000, 16)) + data),
         "holds 48000 Hz, 6-channel, 16-bit PCM"},
        {"24-bit", riff(chunk("fmt ", fmt(1, 2, 48000, 24)) + data),
         "holds 48000 Hz, 2-channel, 24-bit PCM"},
        {"float", riff(chunk("fmt ", fmt(3, 2, 48000, 32)) + data),
         "holds 48000 Hz, 2-channel, 32-bit sound of format 3"},
        {"extensible float", riff(chunk("fmt ", extensibleFmt(3)) + data),
         "holds 48000 Hz, 2-channel, 16-bit sound of format 65534"},
        {"no sound", riff(chunk("fmt ", fmt(1, 2, 48000, 16)) + chunk("data", "")),
         "holds no sound"},
        {"no data chunk", riff(chunk("fmt ", fmt(1, 2, 48000, 16))), "holds no sound"},
        {"no format", riff(chunk("data", sampleBytes())), "has its sound before its format chunk"},
        {"short format", riff(chunk("fmt ", "abcd") + data), "has a damaged format chunk"},
        {"format past the end", riff(chunk("fmt ", fmt(1, 2, 48000, 16), 400)),
         "has a damaged format chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        if (c.file) {
            writeBytes("sound.wav", *c.file);
        }
        try {
            WavFile::read("sound.wav");
            // Reached only if the read did not throw. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const WavFileError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("\"sound.wav\" ") + c.problem +
                          ". The audio file must be a 48 kHz 16-bit stereo PCM WAV file; convert "
                          "one with: ffmpeg -i INPUT -ar 48000 -ac 2 -c:a pcm_s16le OUTPUT.wav");
        }
    }
}

TEST(WavFile, LoopedCopyWrapsAroundTheEnd) {
    ScratchDir scratch;
    writeBytes("sound.wav",
               riff(chunk("fmt ", fmt(1, 2, 48000, 16)) + chunk("data", sampleBytes())));
    const WavFile file = WavFile::read("sound.wav");
    struct Case {
        std::uint64_t first;
        std::uint32_t frames;
        std::vector<std::size_t> frameIndices; // frames of the file, in order
    };
    // Starting at 6 is starting exactly at the end, which must give frame 0. The 14 frames from 5
    // are 1 + 6 + 6 + 1. The last position does not fit in 32 bits: 6000000001 leaves 1 when
    // divided by 6, whereas cut to 32 bits it would be 1705032705, which leaves 3 and so picks the
    // wrong frame.
    const Case cases[] = {
        {0, 6, {0, 1, 2, 3, 4, 5}},
        {4, 5, {4, 5, 0, 1, 2}},
        {6, 2, {0, 1}},
        // Longer than the file: it comes round more than once.
        {5, 14, {5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0}},
        {6000000001, 1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        // One element more than the copy may fill, set to a value that is not among the samples,
        // so a write past the end shows in the comparison.
        std::vector<std::int16_t> out(2 * c.frames + 1, 12345);
        file.copyLooped(c.first, c.frames, out.data());
        std::vector<std::int16_t> expected;
        for (std::size_t f : c.frameIndices) {
            expected.push_back(kSamples[2 * f]);
            expected.push_back(kSamples[2 * f + 1]);
        }
        expected.push_back(12345); // nothing written beyond
        EXPECT_EQ(out, expected);
    }
}

TEST(TestSignalAudioFile, EnvironmentArgumentTakesTheFileOrSkipsTheDeviceSayingWhy) {
    ScratchDir scratch;
    writeBytes("good.wav",
               riff(chunk("fmt ", fmt(1, 2, 48000, 16)) + chunk("data", sampleBytes())));
    writeBytes("mono.wav",
               riff(chunk("fmt ", fmt(1, 1, 48000, 16)) + chunk("data", sampleBytes())));
    removeDriverForTests();
    test::ScopedEnv driver("LUMO_DRIVER", "");
    struct Case {
        const char* devices;
        std::vector<bool> withFile; // per device found
        std::string output;
    };
    const std::string fix = ". The audio file must be a 48 kHz 16-bit stereo PCM WAV file; convert "
                            "one with: ffmpeg -i INPUT -ar 48000 -ac 2 -c:a pcm_s16le OUTPUT.wav\n";
    // The second case shows that letter case and blanks around the names and the file do not
    // matter. The third shows that a skipped entry does not take the next one with it: one device
    // remains, without a file.
    const Case cases[] = {
        {"testsignal:audio=good.wav", {true}, ""},
        {" TestSignal : Audio= good.wav ;testsignal", {true, false}, ""},
        {"testsignal:audio=missing.wav;testsignal",
         {false},
         "Warning: Capture device \"testsignal:audio=missing.wav\" in LUMO_DEVICES skipped: "
         "\"missing.wav\" cannot be opened (No such file or directory)" +
             fix},
        {"testsignal:audio=mono.wav",
         {},
         "Warning: Capture device \"testsignal:audio=mono.wav\" in LUMO_DEVICES skipped: "
         "\"mono.wav\" holds 48000 Hz, 1-channel, 16-bit PCM" +
             fix},
        {"testsignal:video=x",
         {},
         "Warning: Capture device \"testsignal:video=x\" in LUMO_DEVICES skipped: unknown "
         "argument \"video=x\"; the test signal takes audio=FILE, a 48 kHz 16-bit stereo PCM WAV "
         "file whose sound it plays, video=off, no picture in its callbacks, or fail=CALL, a "
         "call of the device that is to fail\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        test::ScopedEnv devices("LUMO_DEVICES", c.devices);
        // Filled inside the lambda while standard output is captured, and kept out here so that
        // the devices can be checked afterwards.
        std::optional<DriverConfig> config;
        EXPECT_EQ(test::stdoutOf([&] { config = driverConfigFromEnvironment(); }), c.output);
        // Fatal on a mismatch, since the loop below indexes the devices by the expected count.
        ASSERT_EQ(config->devices.size(), c.withFile.size());
        for (std::size_t i = 0; i < c.withFile.size(); ++i) {
            EXPECT_EQ(config->devices[i].audioFile != nullptr, c.withFile[i]) << i;
            if (config->devices[i].audioFile) {
                EXPECT_EQ(config->devices[i].audioFile->samples(), kSamples);
            }
        }
    }
}

TEST(TestSignalAudioFile, PacketsCarryTheFileLoopedBitForBitInEachFramesDuration) {
    // A file of 1,000 sample frames, each sample its own index: at 59.94 Hz the packets of
    // 801, 801, 801, 801, 800 frames run across the file's end again and again.
    std::vector<std::int16_t> samples(2000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Steps of 37, an odd number, keep all 2,000 values different even where they wrap around
        // 16 bits: the last, 43963, is stored as -21573. A sample taken from the wrong place or
        // the wrong channel therefore cannot match by chance.
        samples[i] = static_cast<std::int16_t>(i * 37 - 30000);
    }
    ScratchDir scratch;
    std::string data;
    for (std::int16_t s : samples) {
        data += le16(static_cast<std::uint16_t>(s));
    }
    writeBytes("sound.wav", riff(chunk("fmt ", fmt(1, 2, 48000, 16)) + chunk("data", data)));

    DeviceOptions options;
    options.audioFile = std::make_shared<const WavFile>(WavFile::read("sound.wav"));
    TestSignalInput* input = nullptr;
    options.manualDelivery = true;
    // Hands the test the input object behind the SDK interface; deliverFrame is called on it
    // below, so this must have run by then.
    options.onInputCreated = [&](TestSignalInput& created) { input = &created; };
    test::InstalledDriver installed(test::oneDevice(options));

    // Copies each packet's samples during the callback, so the checks after the stream has stopped
    // do not depend on how long a packet lives. Two samples per frame are copied, matching the two
    // channels enabled below.
    struct Recorder final : test::TestInputCallback {
        HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame*,
                                       IDeckLinkAudioInputPacket* packet) override {
            void* bytes = nullptr;
            packet->GetBytes(&bytes);
            const auto* s = static_cast<const std::int16_t*>(bytes);
            packets.emplace_back(s, s + 2 * packet->GetSampleFrameCount());
            return S_OK;
        }
        std::vector<std::vector<std::int16_t>> packets;
    } recorder;

    IDeckLinkIterator* iterator = CreateDeckLinkIteratorInstance();
    IDeckLink* device = nullptr;
    ASSERT_EQ(iterator->Next(&device), S_OK);
    IDeckLinkInput* deviceInput = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_IDeckLinkInput, reinterpret_cast<void**>(&deviceInput)),
              S_OK);
    ASSERT_EQ(deviceInput->EnableVideoInput(bmdModeHD720p5994, bmdFormat8BitYUV,
                                            bmdVideoInputFlagDefault),
              S_OK);
    ASSERT_EQ(
        deviceInput->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
        S_OK);
    ASSERT_EQ(deviceInput->SetCallback(&recorder), S_OK);
    ASSERT_EQ(deviceInput->StartStreams(), S_OK);
    // Twelve frames are two rounds of the five-packet pattern and two more: 2 * 4004 + 2 * 801 =
    // 9610 sample frames, so the file comes round nine times.
    for (int k = 0; k < 12; ++k) {
        ASSERT_EQ(input->deliverFrame(), S_OK);
    }
    deviceInput->StopStreams();
    deviceInput->Release();
    device->Release();
    iterator->Release();

    const SignalFormat& format = *findSignalFormat(bmdModeHD720p5994);
    // The position in the endless sound, in sample frames. It grows by each packet's expected
    // length and does not restart with the file, so a frame lost or repeated between two packets
    // shifts every later comparison.
    std::uint64_t at = 0;
    ASSERT_EQ(recorder.packets.size(), 12u);
    for (std::size_t k = 0; k < recorder.packets.size(); ++k) {
        SCOPED_TRACE(k);
        const std::uint32_t frames = audioSampleFramesInFrame(format, k);
        // Checks the helper against fixed numbers too, as it supplies the expected lengths: 48000
        // * 1001 / 60000 is 800.8 frames a picture, or 4004 over five.
        EXPECT_EQ(frames, k % 5 == 4 ? 800u : 801u);
        ASSERT_EQ(recorder.packets[k].size(), 2u * frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            // The second packet starts at 801, so its frame 199 is the file's frame 0 again.
            const std::size_t f = (at + i) % 1000;
            ASSERT_EQ(recorder.packets[k][2 * i], samples[2 * f]) << i;
            ASSERT_EQ(recorder.packets[k][2 * i + 1], samples[2 * f + 1]) << i;
        }
        at += frames;
    }
}

} // namespace
} // namespace lumo::decklink
