// The two compressed-sound paths on the fixtures a capture card really delivers (AC-3 and DTS
// 5.1 in IEC 61937 bursts carried in 16-bit stereo PCM, stereo DTS, plain PCM), and on
// synthetic packets built from the fixtures' real frames: the tones come out in their places,
// no PCM plays while a stream is followed, the DTS search, spacing and carry-over, the
// Dolby Digital staging, the overrun rule, the gain and the failed checks.
#include "audio/AudioRenderer.h"
#include "audio/BurstDetector.h"
#include "audio/DDDecoder.h"
#include "audio/DTSDecoder.h"
#include "audio/SurroundOutput.h"
#include "base/RTAssert.h"
#include "fixtures/BitstreamFixtures.h"
#include "fixtures/CaptureFixtures.h"
#include "fixtures/CapturedOutput.h"
#include "fixtures/ScratchDir.h"

#include <algorithm>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace lumo {
namespace {

using audio_out::SampleType;
using audio_out::StreamHandle;
using test::bitstreamFixture;
using test::burstsIn;
using test::channelOf;
using test::dominantFrequency;
using test::fixtureBytes;
using test::GuardedPacket;
using test::kBasicStream;
using test::kSurroundStream;
using test::packetsOf;
using test::RecordingOutput;
using test::stdoutOf;
using test::tonePower;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A level between the renderer's fill level and the overrun limit: nothing is filled, nothing
// dropped.
constexpr std::int64_t kSteadySurroundLevel = 80000;
constexpr std::int64_t kSteadyStereoLevel = 14000;

enum class Codec { dd, dts };

struct CodecCase {
    Codec codec;
    const char* name;
    const char* fixture;
    int blocksPerFrame;
};
const CodecCase kCodecs[] = {
    {Codec::dd, "AC-3", "ac3_51.wav", 6},
    {Codec::dts, "DTS", "dts_51.wav", 2},
};

// Both paths on a recording output whose six-channel stream holds a steady level.
struct Paths {
    RecordingOutput output;
    StreamHandle stream = output.createStream(48000, 6, SampleType::float32);
    SurroundOutput surround{output, stream};
    DTSDecoder dts{surround};
    DDDecoder dd{surround};

    Paths() { output.streams[stream].level = kSteadySurroundLevel; }

    bool decode(Codec codec, std::vector<std::uint8_t>& packet, float boost = 1.0f) {
        const auto frames = static_cast<std::int32_t>(packet.size() / 4);
        return codec == Codec::dts ? dts.decodeDTS(frames, packet.data(), boost)
                                   : dd.decodeDD(frames, packet.data(), boost);
    }
    std::vector<std::uint8_t> decoded() const { return output.bytesOf(stream); }
    std::size_t blocks() const { return output.streams.at(stream).pushes.size(); }
};

// The renderer on a recording output and a manually driven capture source, with steady levels
// on the stereo and the six-channel stream.
struct RendererRig {
    test::ManualCaptureSource capture;
    RecordingOutput output;
    std::optional<AudioRenderer> renderer;

    RendererRig() {
        stdoutOf([&] { renderer.emplace(capture.get(), output); });
        output.streams.at(kBasicStream).level = kSteadyStereoLevel;
        output.streams.at(kSurroundStream).level = kSteadySurroundLevel;
    }
    ~RendererRig() { renderer.reset(); }

    void toggle(Codec codec) {
        stdoutOf([&] {
            codec == Codec::dts ? renderer->toggleDTSDecoding() : renderer->toggleDDDecoding();
        });
    }
    // Plays the packets (copies of them: the PCM path may change samples in place); returns
    // the log.
    std::string play(const std::vector<std::vector<std::uint8_t>>& packets) {
        return stdoutOf([&] {
            for (std::vector<std::uint8_t> packet : packets) {
                renderer->onAudio(static_cast<std::int32_t>(packet.size() / 4), packet.data());
            }
        });
    }
    const std::vector<std::vector<std::uint8_t>>& pcmPushes() const {
        return output.streams.at(kBasicStream).pushes;
    }
};

std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& packets) {
    std::vector<std::uint8_t> all;
    for (const auto& packet : packets) {
        all.insert(all.end(), packet.begin(), packet.end());
    }
    return all;
}

int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Expects each channel's strongest frequency to be its tone, and every tone but the LFE's to
// stand 30 dB above the other five tones in its channel.
void expectTonesInTheirPlaces(const std::vector<std::uint8_t>& sixChannels) {
    // Skip the decoders' first frames; take 0.8 s (a multiple of 4,800 samples).
    constexpr std::size_t kSkip = 4800;
    constexpr std::size_t kLength = 38400;
    for (int c = 0; c < 6; ++c) {
        SCOPED_TRACE(test::kChannelNames[c]);
        std::vector<float> channel = channelOf(sixChannels, c);
        ASSERT_GE(channel.size(), kSkip + kLength);
        channel = std::vector<float>(channel.begin() + kSkip, channel.begin() + kSkip + kLength);
        EXPECT_EQ(dominantFrequency(channel), test::kFixtureTonesHz[c]);
        if (c == 3) {
            continue; // the LFE's level is the codec's business
        }
        const double own = tonePower(channel, test::kFixtureTonesHz[c]);
        for (int other = 0; other < 6; ++other) {
            if (other != c) {
                EXPECT_GT(own, 1000 * tonePower(channel, test::kFixtureTonesHz[other]))
                    << test::kFixtureTonesHz[other] << " Hz";
            }
        }
    }
}

TEST(BitstreamRenderer, FixturesPlayAsFivePointOneWithTheirTonesInPlaceAndNoPcm) {
    for (const CodecCase& c : kCodecs) {
        SCOPED_TRACE(c.name);
        RendererRig rig;
        rig.toggle(c.codec);
        // Two loops of the fixture: 1.6 s.
        const auto packets = packetsOf(fixtureBytes(c.fixture), 76800);
        rig.play(packets);

        expectTonesInTheirPlaces(rig.output.bytesOf(kSurroundStream));
        // The first Dolby Digital packet, with 3,204 bytes staged, is not consumed: it begins
        // with a burst, so it plays as silence; after it no packet reaches the PCM path. A DTS
        // stream is found in the first packet.
        if (c.codec == Codec::dd) {
            ASSERT_EQ(rig.pcmPushes().size(), 1u);
            EXPECT_EQ(rig.pcmPushes()[0], std::vector<std::uint8_t>(packets[0].size(), 0));
        } else {
            EXPECT_TRUE(rig.pcmPushes().empty());
        }
    }
}

TEST(BitstreamRenderer, DolbyDigitalPlaysSilenceUntilMoreThan3840BytesAreStaged) {
    struct Case {
        std::int32_t packetFrames;
        std::size_t pcmPackets;
    };
    // 3,204, 1,600 and 960 bytes a packet: 3,204, 3,200 and 3,840 bytes staged are not
    // enough, the next packet is.
    const Case cases[] = {{801, 1}, {400, 2}, {240, 4}};
    const auto bytes = fixtureBytes("ac3_51.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packetFrames);
        RendererRig rig;
        rig.toggle(Codec::dd);
        const auto packets = packetsOf(bytes, c.packetFrames * 20, {c.packetFrames});
        rig.play(packets);
        ASSERT_EQ(rig.pcmPushes().size(), c.pcmPackets);
        // The burst's preamble and payload play as silence, and so does the stuffing behind it.
        for (std::size_t i = 0; i < c.pcmPackets; ++i) {
            EXPECT_EQ(rig.pcmPushes()[i], std::vector<std::uint8_t>(packets[i].size(), 0)) << i;
        }
        EXPECT_FALSE(rig.output.streams.at(kSurroundStream).pushes.empty());
    }
}

// A source that starts a compressed stream again and again after PCM, the first burst's
// preamble at every 4-byte offset of a packet in turn (packets of 801 frames, 3,204 bytes): the
// PCM between the onsets is long enough for a decoder to lose the stream.
struct Onsets {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::size_t> firstPacket; // the packet that holds each onset
};

Onsets onsetsAtEveryOffset(const std::vector<std::uint8_t>& bitstream) {
    constexpr std::size_t kPacket = 801 * 4;
    const auto pcm = fixtureBytes("pcm_stereo.wav");
    std::vector<std::uint8_t> stream;
    Onsets onsets;
    for (std::size_t offset = 0; offset < kPacket; offset += 4) {
        std::size_t at = stream.size() + 3 * kPacket;
        at += (offset + kPacket - at % kPacket) % kPacket;
        for (std::size_t i = stream.size(); i < at; ++i) {
            stream.push_back(pcm[i % pcm.size()]);
        }
        onsets.firstPacket.push_back(at / kPacket);
        stream.insert(stream.end(), bitstream.begin(), bitstream.end());
    }
    onsets.packets = packetsOf(stream, static_cast<std::int64_t>(stream.size() / 4), {801});
    return onsets;
}

TEST(BitstreamRenderer, OnsetAtAnyOffsetOfAPacketNeverPlaysAsPcmWhicheverDecoderIsOn) {
    for (const CodecCase& c : kCodecs) {
        SCOPED_TRACE(c.name);
        // 24,576 bytes of the stream: four AC-3 bursts, twelve DTS bursts.
        std::vector<std::uint8_t> bitstream = fixtureBytes(c.fixture);
        bitstream.resize(24576);
        const Onsets onsets = onsetsAtEveryOffset(bitstream);
        for (const std::vector<Codec>& on :
             {std::vector<Codec>{}, {Codec::dd}, {Codec::dts}, {Codec::dd, Codec::dts}}) {
            const std::string onName = on.empty()           ? "none on"
                                       : on.size() == 2     ? "both on"
                                       : on[0] == Codec::dd ? "DD on"
                                                            : "DTS on";
            SCOPED_TRACE(onName);
            RendererRig rig;
            for (Codec codec : on) {
                rig.toggle(codec);
            }
            const bool decoding = std::find(on.begin(), on.end(), c.codec) != on.end();
            // The PCM's tones are at -12 dBFS (8,192); bitstream bytes as PCM reach full scale.
            auto loudPcm = [&](std::size_t fromPush) {
                bool loud = false;
                for (std::size_t p = fromPush; p < rig.pcmPushes().size(); ++p) {
                    const auto& push = rig.pcmPushes()[p];
                    for (std::size_t k = 0; k + 1 < push.size(); k += 2) {
                        const auto sample = static_cast<std::int16_t>(push[k] | push[k + 1] << 8);
                        loud = loud || std::abs(sample) > 8300;
                    }
                }
                return loud;
            };
            std::size_t decodedOnsets = 0;
            std::size_t noisyOnsets = 0;
            for (std::size_t k = 0; k < onsets.firstPacket.size(); ++k) {
                // The onset's packet and those up to the next onset.
                const std::size_t end = k + 1 < onsets.firstPacket.size()
                                            ? onsets.firstPacket[k + 1]
                                            : onsets.packets.size();
                if (k == 0) {
                    for (std::size_t i = 0; i < onsets.firstPacket[0]; ++i) {
                        rig.play({onsets.packets[i]});
                    }
                }
                const std::size_t blocks = rig.output.streams.at(kSurroundStream).pushes.size();
                const std::size_t pushes = rig.pcmPushes().size();
                for (std::size_t i = onsets.firstPacket[k]; i < end; ++i) {
                    rig.play({onsets.packets[i]});
                }
                decodedOnsets += rig.output.streams.at(kSurroundStream).pushes.size() > blocks;
                noisyOnsets += loudPcm(pushes);
            }
            std::printf("%s, %s: %zu of %zu onsets played bitstream as PCM\n", c.name,
                        onName.c_str(), noisyOnsets, onsets.firstPacket.size());
            EXPECT_EQ(noisyOnsets, 0u);
            // Nothing decoded as the wrong codec: the 5.1 tones are at 0.25 too, and the first
            // frame after an onset overshoots a little (measured: 0.35).
            float decodedPeak = 0;
            const auto decoded = rig.output.bytesOf(kSurroundStream);
            for (std::size_t k = 0; k + sizeof(float) <= decoded.size(); k += sizeof(float)) {
                float x = 0;
                std::memcpy(&x, decoded.data() + k, sizeof x);
                decodedPeak = std::max(decodedPeak, std::fabs(x));
            }
            EXPECT_LT(decodedPeak, 0.5f);
            // Every onset decoded by the decoder that is on for it, none by the other.
            EXPECT_EQ(decodedOnsets, decoding ? onsets.firstPacket.size() : 0u);
        }
    }
}

TEST(BitstreamRenderer, PlainPcmWithTheDecodersOnPlaysBitForBit) {
    const auto packets = packetsOf(fixtureBytes("pcm_stereo.wav"), 96000);
    for (const std::vector<Codec>& on :
         {std::vector<Codec>{Codec::dd}, {Codec::dts}, {Codec::dd, Codec::dts}}) {
        SCOPED_TRACE(on.size() == 2 ? "both" : on[0] == Codec::dd ? "DD" : "DTS");
        RendererRig rig;
        for (Codec codec : on) {
            rig.toggle(codec);
        }
        EXPECT_EQ(rig.play(packets), "");
        EXPECT_EQ(rig.output.bytesOf(kBasicStream), joined(packets));
        EXPECT_TRUE(rig.output.streams.at(kSurroundStream).pushes.empty());
    }
}

TEST(BitstreamRenderer, SwitchingOffAndOnContinuesTheStreamWhereItWas) {
    for (const CodecCase& c : kCodecs) {
        SCOPED_TRACE(c.name);
        RendererRig rig;
        const auto packets = packetsOf(fixtureBytes(c.fixture), 801 * 4, {801});
        rig.toggle(c.codec);
        std::string log = rig.play({packets[0]});
        rig.toggle(c.codec);
        log += rig.play({packets[1]}); // plays as PCM
        rig.toggle(c.codec);
        const std::size_t pcmBefore = rig.pcmPushes().size();
        const std::size_t blocksBefore = rig.output.streams.at(kSurroundStream).pushes.size();
        log += rig.play({packets[2]});
        // Consumed, from the state the stream was in: the Dolby Digital staging still holds
        // the first packet (3,204 + 3,204 bytes are enough to decode), the DTS path goes on
        // from its carried bytes without searching for a new stream.
        EXPECT_EQ(rig.pcmPushes().size(), pcmBefore);
        EXPECT_GT(rig.output.streams.at(kSurroundStream).pushes.size(), blocksBefore);
        EXPECT_EQ(countOf(log, "# New DTS data stream found"), c.codec == Codec::dts ? 1 : 0);
    }
}

TEST(BitstreamPaths, DecodingInPiecesOfAnySizeGivesTheSameSound) {
    // Packets far shorter than a header, than a frame, than the search's reach, and longer than
    // the Dolby Digital staging area and the DTS carry buffer, each ending right before memory
    // that must not be read. The first packet is a normal one, so that both find the stream
    // at the same place.
    const std::vector<std::vector<std::int32_t>> patterns = {
        {801, 1}, {801, 3}, {801, 7, 1, 250}, {801, 1000, 5}, {801, 4000}, {801, 12000},
    };
    for (const CodecCase& c : kCodecs) {
        SCOPED_TRACE(c.name);
        const auto bytes = fixtureBytes(c.fixture);
        Paths reference;
        for (auto& packet : packetsOf(bytes, 38400)) {
            reference.decode(c.codec, packet);
        }
        ASSERT_GT(reference.blocks(), 0u);
        for (const auto& pattern : patterns) {
            SCOPED_TRACE(::testing::Message() << pattern[1] << " frames a packet");
            Paths paths;
            GuardedPacket guarded(12000 * 4);
            std::int32_t largestHeldGap = 0;
            for (const auto& packet : packetsOf(bytes, 38400, pattern)) {
                std::uint8_t* at = guarded.place(packet);
                if (c.codec == Codec::dts) {
                    paths.dts.decodeDTS(static_cast<std::int32_t>(packet.size() / 4), at, 1.0f);
                    if (!paths.dts.holdingFrameStart()) {
                        largestHeldGap = std::max(largestHeldGap, paths.dts.remBytes());
                    }
                } else {
                    paths.dd.decodeDD(static_cast<std::int32_t>(packet.size() / 4), at, 1.0f);
                }
            }
            EXPECT_TRUE(paths.decoded() == reference.decoded());
            // Between frames only the places not yet looked at are held: fewer than a header
            // and the spacing.
            EXPECT_LT(largestHeldGap, DTSDecoder::kHeaderBytes + DTSDecoder::kFrameSpacing);
        }
    }
}

TEST(BitstreamPaths, OverrunDropsWholeBlocksWithALineNamingTheFactorSix) {
    for (const CodecCase& c : kCodecs) {
        SCOPED_TRACE(c.name);
        const auto packets = packetsOf(fixtureBytes(c.fixture), 9600);
        Paths reference;
        for (auto packet : packets) {
            reference.decode(c.codec, packet);
        }
        const std::size_t blocks = reference.blocks();
        ASSERT_EQ(blocks % c.blocksPerFrame, 0u);
        struct Level {
            std::int64_t level;
            bool dropped;
        };
        for (const Level& l : {Level{SurroundOutput::kOverrunLimitBytes, false},
                               Level{SurroundOutput::kOverrunLimitBytes + 1, true}}) {
            SCOPED_TRACE(l.level);
            Paths paths;
            paths.output.streams[paths.stream].level = l.level;
            const std::string log = stdoutOf([&] {
                for (auto packet : packets) {
                    paths.decode(c.codec, packet);
                }
            });
            if (!l.dropped) {
                EXPECT_EQ(log,
                          c.codec == Codec::dts ? "# New DTS data stream found at pos 8.\n" : "");
                EXPECT_EQ(paths.blocks(), blocks);
                continue;
            }
            EXPECT_EQ(paths.blocks(), 0u);
            EXPECT_EQ(paths.surround.droppedBlocks(), blocks);
            const std::string line = "AUDIO BUFFER OVERRUN: " + std::to_string(l.level) +
                                     " > (AUDIO_BUF_OVERRUN_LIMIT * 6)\n";
            EXPECT_EQ(countOf(log, line), static_cast<int>(blocks));
            EXPECT_THAT(log, MatchesRegex("(# New DTS data stream found at pos 8\\.\n)?"
                                          "(---------- [0-9_-]+\nAUDIO BUFFER OVERRUN: [0-9]+ > "
                                          "\\(AUDIO_BUF_OVERRUN_LIMIT \\* 6\\)\n)+"));
        }
    }
}

TEST(BitstreamPaths, BoostFactorMultipliesTheDecodedSamples) {
    for (const CodecCase& c : kCodecs) {
        SCOPED_TRACE(c.name);
        const auto packets = packetsOf(fixtureBytes(c.fixture), 9600);
        Paths plain;
        Paths boosted;
        stdoutOf([&] {
            for (auto packet : packets) {
                plain.decode(c.codec, packet, 1.0f);
                auto copy = packet;
                boosted.decode(c.codec, copy, 3.0f);
            }
        });
        const auto a = plain.decoded();
        const auto b = boosted.decoded();
        ASSERT_EQ(a.size(), b.size());
        ASSERT_GT(a.size(), 0u);
        for (std::size_t i = 0; i < a.size(); i += sizeof(float)) {
            float x = 0;
            float y = 0;
            std::memcpy(&x, a.data() + i, sizeof x);
            std::memcpy(&y, b.data() + i, sizeof y);
            ASSERT_EQ(y, x * 3.0f) << i;
        }
    }
}

TEST(BitstreamPaths, FailedPushIsTheCheckOfItsPath) {
    for (const CodecCase& c : kCodecs) {
        SCOPED_TRACE(c.name);
        test::ScratchDir scratch;
        Paths paths;
        paths.output.streams[paths.stream].failingPushCode = audio_out::kErrorNotAvail;
        auto packets = packetsOf(fixtureBytes(c.fixture), 3204);
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(stdoutOf([&] {
                         for (auto& packet : packets) {
                             paths.decode(c.codec, packet);
                         }
                     }),
                     RTAssertException);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(err,
                    MatchesRegex(std::string("Runtime assertion failed in Audio on line "
                                             "[0-9]+\n# Check: BASS_StreamPutData\\(dtsStream, "
                                             "bassBuffer, BBUFFER_LENGTH \\* sizeof\\(float\\)"
                                             "\\) != -1\n# Message: Failed to forward ") +
                                 (c.codec == Codec::dts ? "DTS" : "DD") + " audio to BASS\n"));
        EXPECT_EQ(test::slurp("error.log"), err);
    }
}

// ---- The burst preamble ----------------------------------------------------------------------

// A burst of data type `type` with `payload` bytes of payload (not zeros, and no preamble in
// them), as 16-bit little-endian words.
std::vector<std::uint8_t> burstOf(int type, std::uint16_t payload, bool lengthInBits = true) {
    const std::uint16_t pd = lengthInBits ? static_cast<std::uint16_t>(payload * 8) : payload;
    std::vector<std::uint8_t> burst = {0x72,
                                       0xF8,
                                       0x1F,
                                       0x4E,
                                       static_cast<std::uint8_t>(type),
                                       0x00,
                                       static_cast<std::uint8_t>(pd & 0xFF),
                                       static_cast<std::uint8_t>(pd >> 8)};
    for (std::uint16_t i = 0; i < payload; ++i) {
        burst.push_back(static_cast<std::uint8_t>(0x11 + i % 0x55));
    }
    return burst;
}

TEST(BurstPreamble, FoundWhereverItLiesAcrossPacketsUntilItsPayloadEnds) {
    using Kind = BurstDetector::Kind;
    struct Case {
        const char* name;
        std::size_t pcmBefore;            // PCM bytes before the burst
        std::vector<std::uint8_t> burst;  // the burst, then 800 bytes of stuffing
        std::vector<std::size_t> packets; // packet sizes in bytes; the last packet has the rest
        // Per packet: the first bitstream byte (-1: none) and the kind.
        std::vector<std::pair<std::int64_t, Kind>> expected;
    };
    const Case cases[] = {
        {"AC-3 after PCM in one packet",
         400,
         burstOf(1, 1792),
         {2400},
         {{400, Kind::ac3}, {-1, Kind::none}}},
        {"DTS type I", 0, burstOf(11, 1884), {2400}, {{0, Kind::dts}, {-1, Kind::none}}},
        {"DTS type IV, Pd in bytes",
         0,
         burstOf(17, 1000, false),
         {1004, 400},
         {{0, Kind::dts}, {0, Kind::dts}, {-1, Kind::none}}},
        {"pause burst", 0, burstOf(3, 32), {400}, {{0, Kind::other}, {-1, Kind::none}}},
        {"payload over three packets",
         0,
         burstOf(1, 1792),
         {600, 600, 600},
         {{0, Kind::ac3}, {0, Kind::ac3}, {0, Kind::ac3}, {-1, Kind::none}}},
        // The preamble split after Pa (only a word of it is played), after Pb, after Pc, and
        // over packets of one frame.
        {"split after Pa",
         102,
         burstOf(1, 100),
         {104, 200},
         {{-1, Kind::none}, {0, Kind::ac3}, {-1, Kind::none}}},
        {"split after Pb",
         100,
         burstOf(1, 100),
         {104, 200},
         {{100, Kind::none}, {0, Kind::ac3}, {-1, Kind::none}}},
        {"split after Pc",
         98,
         burstOf(1, 100),
         {104, 200},
         {{98, Kind::none}, {0, Kind::ac3}, {-1, Kind::none}}},
        {"packets of one frame",
         0,
         burstOf(1, 100),
         {4, 4, 4},
         {{0, Kind::none}, {0, Kind::ac3}, {0, Kind::ac3}, {0, Kind::ac3}}},
        {"reserved data type", 0, burstOf(25, 100), {}, {{-1, Kind::none}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> stream(c.pcmBefore, 0x33);
        stream.insert(stream.end(), c.burst.begin(), c.burst.end());
        stream.resize((stream.size() + 800) / 4 * 4, 0);
        BurstDetector detector;
        std::size_t at = 0;
        for (std::size_t k = 0; k < c.expected.size(); ++k) {
            SCOPED_TRACE(k);
            const std::size_t size = k < c.packets.size()         ? c.packets[k]
                                     : k + 1 == c.expected.size() ? stream.size() - at
                                                                  : c.packets.back();
            ASSERT_LE(at + size, stream.size());
            GuardedPacket packet(size);
            const auto got = detector.scan(static_cast<std::int32_t>(size / 4),
                                           packet.place(stream.data() + at, size));
            const std::int64_t first = c.expected[k].first;
            EXPECT_EQ(got.firstByte, first < 0 ? static_cast<std::int64_t>(size) : first);
            EXPECT_EQ(got.kind, c.expected[k].second);
            at += size;
        }
    }
}

// ---- DTS specifics ----------------------------------------------------------------------------

// The first whole frame of a DTS fixture (its payload in the first burst).
std::vector<std::uint8_t> firstFrameOf(const std::vector<std::uint8_t>& bytes) {
    const auto bursts = burstsIn(bytes);
    const test::Burst& b = bursts.at(0);
    return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(b.payload),
                                     bytes.begin() +
                                         static_cast<std::ptrdiff_t>(b.payload + b.payloadBytes));
}

TEST(DTSPath, SearchTriesTheEvenOffsetsFromTwoTo3000Only) {
    const std::vector<std::uint8_t> frame = firstFrameOf(fixtureBytes("dts_51.wav"));
    struct Case {
        std::size_t offset;
        bool found;
    };
    const Case cases[] = {{0, false},    {1, false},   {3, false},   {2, true},
                          {1001, false}, {3000, true}, {3002, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<std::uint8_t> packet(6000, 0);
        std::copy(frame.begin(), frame.end(),
                  packet.begin() + static_cast<std::ptrdiff_t>(c.offset));
        Paths paths;
        bool consumed = false;
        const std::string log = stdoutOf([&] { consumed = paths.decode(Codec::dts, packet); });
        EXPECT_EQ(consumed, c.found);
        EXPECT_EQ(paths.dts.followingStream(), c.found);
        EXPECT_EQ(log,
                  c.found ? "# New DTS data stream found at pos " + std::to_string(c.offset) + ".\n"
                          : "");
    }
}

TEST(DTSPath, EveryNewStreamIsLogged) {
    const auto bytes = fixtureBytes("dts_51.wav");
    auto packets = packetsOf(bytes, 24000); // 0.5 s of the stream
    // Silence longer than the gap a stream may have, then the stream again from its start.
    const auto silence = packetsOf(std::vector<std::uint8_t>(4, 0), 801 * 4, {801});
    const auto again = packetsOf(bytes, 24000);
    packets.insert(packets.end(), silence.begin(), silence.end());
    packets.insert(packets.end(), again.begin(), again.end());
    Paths paths;
    std::vector<bool> consumed;
    const std::string log = stdoutOf([&] {
        for (auto& packet : packets) {
            consumed.push_back(paths.decode(Codec::dts, packet));
        }
    });
    EXPECT_EQ(log, "# New DTS data stream found at pos 8.\n"
                   "# New DTS data stream found at pos 8.\n");
    // The silence is consumed while the next frame may still come (8,192 bytes after the last
    // frame's end), and plays as PCM after that.
    const std::size_t first = packets.size() - again.size() - silence.size();
    EXPECT_TRUE(consumed[first]);
    EXPECT_TRUE(consumed[first + 1]);
    EXPECT_FALSE(consumed[first + 2]);
    EXPECT_FALSE(consumed[first + 3]);
    EXPECT_TRUE(consumed[first + 4]);
}

// A real DTS frame of 1,008 bytes whose header declares 1,006, so that frames space as in the
// example: each next frame 1,006 + 17 bytes after the start of the last. All 1,008 bytes are
// kept (the last two lie in the 17 bytes between frames), so that it still decodes whole.
std::vector<std::uint8_t> frameOf1006Bytes() {
    std::vector<std::uint8_t> frame = firstFrameOf(fixtureBytes("dts_51_small.wav"));
    EXPECT_EQ(frame.size(), 1008u);
    // The header in stream order is the bytes of the little-endian words exchanged. The frame
    // size field (FSIZE, the length minus one) takes bits 46 to 59.
    std::vector<std::uint8_t> be(frame.size());
    for (std::size_t i = 0; i < frame.size(); i += 2) {
        be[i] = frame[i + 1];
        be[i + 1] = frame[i];
    }
    auto field = [&](int first, int bits, std::uint32_t value) {
        for (int b = 0; b < bits; ++b) {
            const int bit = first + b;
            const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
            if ((value >> (bits - 1 - b)) & 1) {
                be[bit / 8] |= mask;
            } else {
                be[bit / 8] &= static_cast<std::uint8_t>(~mask);
            }
        }
    };
    field(46, 14, 1006 - 1);
    for (std::size_t i = 0; i < frame.size(); i += 2) {
        frame[i] = be[i + 1];
        frame[i + 1] = be[i];
    }
    return frame;
}

TEST(DTSPath, CarryOverOfA1006ByteFrameAsInTheExample) {
    const std::vector<std::uint8_t> frame = frameOf1006Bytes();
    // Frames every 1,023 bytes from offset 102: at 102, 1125 and 2148 of a 2,648-byte packet,
    // which leaves 500 bytes of the third, and in the next packet at 523, 1546 and 2569.
    std::vector<std::uint8_t> stream(102 + 1023 * 6, 0);
    for (int k = 0; k < 6; ++k) {
        std::copy(frame.begin(), frame.end(), stream.begin() + 102 + 1023 * k);
    }
    std::vector<std::uint8_t> first(stream.begin(), stream.begin() + 2648);
    std::vector<std::uint8_t> second(stream.begin() + 2648, stream.begin() + 2648 + 3200);

    Paths paths;
    const std::string log = stdoutOf([&] { EXPECT_TRUE(paths.decode(Codec::dts, first)); });
    EXPECT_EQ(log, "# New DTS data stream found at pos 102.\n");
    EXPECT_EQ(paths.blocks(), 2u * 2); // the first two frames, two blocks each
    EXPECT_TRUE(paths.dts.holdingFrameStart());
    EXPECT_EQ(paths.dts.remBytes(), 500);
    EXPECT_EQ(paths.dts.getBytes(), 1006 + 17 - 500);

    // The next packet's first 523 bytes complete the held frame; its frame loop goes on at
    // 523: frames at 523 and 1546 are decoded in place, the one at 2569 is held.
    EXPECT_TRUE(paths.decode(Codec::dts, second));
    EXPECT_EQ(paths.blocks(), 5u * 2);
    EXPECT_TRUE(paths.dts.holdingFrameStart());
    EXPECT_EQ(paths.dts.remBytes(), 3200 - 2569);
    EXPECT_EQ(paths.dts.getBytes(), 1006 + 17 - (3200 - 2569));
}

TEST(DTSPath, NextFrameIsSearchedForwardWhenItIsNotSeventeenBytesAfter) {
    const std::vector<std::uint8_t> frame = frameOf1006Bytes();
    struct Case {
        const char* name;
        std::vector<std::size_t> frames; // offsets in a 3,200-byte packet
        std::size_t decoded;
        bool following;
    };
    const Case cases[] = {
        // The example: one frame at 100, nothing at 1123 nor anywhere after. The frame plays
        // and the packet is consumed; the stream is followed into the next packet.
        {"nothing after", {100}, 1, true},
        // Frames wider apart than 17 bytes, as in every IEC 61937 stream.
        {"164 bytes apart", {100, 100 + 1006 + 164}, 2, true},
        {"two bytes apart", {100, 100 + 1006 + 2}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> packet(3200, 0);
        for (std::size_t at : c.frames) {
            std::copy(frame.begin(), frame.end(), packet.begin() + static_cast<std::ptrdiff_t>(at));
        }
        Paths paths;
        bool consumed = false;
        stdoutOf([&] { consumed = paths.decode(Codec::dts, packet); });
        EXPECT_TRUE(consumed);
        EXPECT_EQ(paths.blocks(), c.decoded * 2);
        EXPECT_EQ(paths.dts.followingStream(), c.following);
    }
}

TEST(DTSPath, StreamLostAfterDecodedFramesStillConsumesThePacket) {
    const std::vector<std::uint8_t> frame = frameOf1006Bytes();
    // One frame, then more than 8,192 bytes without one, all in one packet.
    std::vector<std::uint8_t> packet(12000, 0);
    std::copy(frame.begin(), frame.end(), packet.begin() + 2);
    Paths paths;
    bool consumed = false;
    stdoutOf([&] { consumed = paths.decode(Codec::dts, packet); });
    EXPECT_TRUE(consumed);
    EXPECT_EQ(paths.blocks(), 2u);
    EXPECT_FALSE(paths.dts.followingStream());
}

TEST(DTSPath, FrameTheDecoderRefusesPlaysNothingAndTheStreamGoesOn) {
    // Three bursts of the fixture; the second frame damaged behind its header, which libdca
    // then refuses (its blocks must not be decoded: libdca's state is not set for them).
    std::vector<std::uint8_t> bytes = fixtureBytes("dts_51.wav");
    bytes.resize(3 * 2048);
    const test::Burst damaged = burstsIn(bytes).at(1);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(damaged.payload + 12),
              bytes.begin() + static_cast<std::ptrdiff_t>(damaged.payload + damaged.payloadBytes),
              std::uint8_t{0xFF});
    Paths paths;
    bool consumed = false;
    stdoutOf([&] { consumed = paths.decode(Codec::dts, bytes); });
    EXPECT_TRUE(consumed);
    EXPECT_EQ(paths.blocks(), 2u * 2); // the first and the third frame
    EXPECT_TRUE(paths.dts.followingStream());
}

TEST(DTSPath, StereoStreamFailsTheLayoutCheck) {
    test::ScratchDir scratch;
    Paths paths;
    auto packets = packetsOf(fixtureBytes("dts_stereo.wav"), 801);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(stdoutOf([&] { paths.decode(Codec::dts, packets[0]); }), RTAssertException);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, MatchesRegex("Runtime assertion failed in Audio on line [0-9]+\n"
                                  "# Check: \\(DCA_3F2R \\| DCA_LFE\\) == myFlags\n"
                                  "# Message: DTS audio decode failed\\. Not 5\\.1 format\\?\n"));
    EXPECT_EQ(test::slurp("error.log"), err);
    EXPECT_EQ(paths.blocks(), 0u);
}

} // namespace
} // namespace lumo
