// ADTS frames found again by their headers: the header's fields, whole frames as a parser in step
// cuts them, and the frames after a loss, whatever bounds the packets came with and whatever
// false headers the frames hold.
#include "platform/decklink/media/MediaAdts.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace lumo::decklink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An ADTS header: MPEG-4 AAC LC without a checksum at rate index 3 (48 kHz), two channels.
Bytes header(std::size_t length, int blocks = 1, int rateIndex = 3, int channels = 2,
             std::uint8_t second = 0xF1) {
    return {0xFF,
            second,
            static_cast<std::uint8_t>((1 << 6) | (rateIndex << 2) | (channels >> 2)),
            static_cast<std::uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3)),
            static_cast<std::uint8_t>((length >> 3) & 0xFF),
            static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
            static_cast<std::uint8_t>(0xFC | (blocks - 1))};
}

// Frame `index` of a stream: its header, then a payload that holds a false header of another
// rate claiming 5000 bytes (as a stretch of frames alike can hold one at the same place of each).
Bytes frame(int index, std::size_t length) {
    Bytes bytes = header(length);
    const Bytes fake = header(5000, 1, 4);
    for (std::size_t i = bytes.size(); i < length; ++i) {
        bytes.push_back(static_cast<std::uint8_t>((index * 37 + i * 11) % 251));
    }
    std::copy(fake.begin(), fake.end(), bytes.begin() + static_cast<std::ptrdiff_t>(length / 2));
    return bytes;
}

struct Found {
    Bytes bytes;
    std::int64_t pts;
    std::int64_t offset;
};

std::vector<Found> drain(AdtsFrames& frames) {
    std::vector<Found> found;
    AdtsFrames::Frame frame;
    while (frames.next(frame)) {
        found.push_back({Bytes(frame.data, frame.data + frame.size), frame.pts, frame.offset});
        EXPECT_EQ(frame.samples, 1024);
    }
    return found;
}

TEST(AdtsHeader, LengthSamplesAndRateComeFromTheHeaderAndNothingElseIsOne) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t length;
    };
    Bytes notSync = header(300);
    notSync[0] = 0xFE;
    Bytes layer = header(300, 1, 3, 2, 0xF3);
    const Case cases[] = {
        {"a frame of 300 bytes", header(300), 300},
        {"the longest frame", header(8191), 8191},
        {"no sync word", notSync, 0},
        {"a layer other than 0", layer, 0},
        {"a rate index past the table", header(300, 1, 13), 0},
        {"shorter than its own header", header(6), 0},
        {"with a checksum, shorter than its header", header(8, 1, 3, 2, 0xF0), 0},
        {"with a checksum", header(9, 1, 3, 2, 0xF0), 9},
        {"cut before the header ends", Bytes{0xFF, 0xF1, 0x4C}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AdtsFrames::frameLength(c.bytes.data(), c.bytes.size()), c.length) << c.name;
    }
    EXPECT_EQ(AdtsFrames::frameSamples(header(300, 4).data()), 4096);
    EXPECT_EQ(AdtsFrames::sampleRate(header(300).data()), 48000);
    EXPECT_EQ(AdtsFrames::sampleRate(header(300, 1, 4).data()), 44100);
}

TEST(AdtsFrames, AWholeFrameIsOneOfTheStreamsExactlyOnceItsHeaderIsLearnt) {
    AdtsFrames frames;
    const Bytes one = frame(0, 200);
    EXPECT_FALSE(frames.wholeFrame(one.data(), one.size())) << "nothing learnt yet";
    frames.learn(one.data());
    EXPECT_TRUE(frames.wholeFrame(one.data(), one.size()));
    Bytes longer = one;
    longer.push_back(0);
    EXPECT_FALSE(frames.wholeFrame(longer.data(), longer.size())) << "a frame and a byte more";
    const Bytes other = header(7, 1, 3, 6);
    EXPECT_FALSE(frames.wholeFrame(other.data(), other.size())) << "another layout";
    const Bytes mono = header(7, 1, 3, 1);
    EXPECT_FALSE(frames.wholeFrame(mono.data(), mono.size())) << "another layout";
}

// Frames 0..5 of 300 to 550 bytes; bytes are lost from the middle of frame 1 on, taking frame 2's
// header, and what follows comes in packets cut anywhere: the false header in the rest of frame 2
// is passed over, frames 3..5 are found whole and in order, each timed from the packet its header
// came in and the frames before it there.
TEST(AdtsFrames, AfterALossTheWholeFramesAreFoundWhereverThePacketsAreCut) {
    std::vector<Bytes> stream;
    Bytes bytes;
    for (int i = 0; i < 6; ++i) {
        stream.push_back(frame(i, 300 + 50 * static_cast<std::size_t>(i)));
        bytes.insert(bytes.end(), stream.back().begin(), stream.back().end());
    }
    AdtsFrames frames;
    frames.learn(stream[0].data());
    // Frames begin at 0, 300, 650, 1050, 1500 and 2000; bytes 475 to 660 are lost, so that after
    // the loss frame 2's false header lies at 190, and frames 3, 4 and 5 begin at 390, 840 and
    // 1340.
    const Bytes after(bytes.begin() + 660, bytes.end());
    // Packets [0, 10), [10, 610), [610, 613) and the rest, stamped 1000, 2000, 3000, 4000.
    const std::size_t cuts[] = {10, 600, 3, after.size() - 613};
    std::vector<Found> found;
    std::size_t at = 0;
    std::int64_t pts = 1000;
    for (const std::size_t cut : cuts) {
        frames.add(after.data() + at, cut, pts);
        at += cut;
        pts += 1000;
        for (Found& f : drain(frames)) {
            found.push_back(std::move(f));
        }
    }
    ASSERT_EQ(found.size(), 3u);
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].bytes, stream[3 + i]) << "frame " << 3 + i;
    }
    // Frame 3 is the first of the second packet (though whole only in the fourth); frames 4 and
    // 5, the first and second of the fourth.
    EXPECT_EQ(found[0].pts, 2000);
    EXPECT_EQ(found[0].offset, 0);
    EXPECT_EQ(found[1].pts, 4000);
    EXPECT_EQ(found[1].offset, 0);
    EXPECT_EQ(found[2].pts, 4000);
    EXPECT_EQ(found[2].offset, 1024);
}

TEST(AdtsFrames, AFrameBegunInOnePacketIsTimedOnFromItAndHeldUntilWhole) {
    AdtsFrames frames;
    const Bytes a = frame(0, 300);
    const Bytes b = frame(1, 320);
    frames.learn(a.data());
    Bytes bytes = a;
    bytes.insert(bytes.end(), b.begin(), b.end());
    // The first packet holds frame a and the first 5 bytes of frame b's header; then a byte at a
    // time: nothing until b is whole.
    frames.add(bytes.data(), 305, 7000);
    std::vector<Found> found = drain(frames);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].bytes, a);
    for (std::size_t i = 305; i + 1 < bytes.size(); ++i) {
        frames.add(&bytes[i], 1, 9000 + static_cast<std::int64_t>(i));
        EXPECT_TRUE(drain(frames).empty()) << "at byte " << i;
    }
    frames.add(&bytes.back(), 1, AdtsFrames::kNoTime);
    found = drain(frames);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].bytes, b);
    EXPECT_EQ(found[0].pts, 7000) << "timed on from the packet it began in";
    EXPECT_EQ(found[0].offset, 1024);
}

TEST(AdtsFrames, WhatIsHeldIsBoundedAndClearForgetsIt) {
    AdtsFrames frames;
    const Bytes a = frame(0, 300);
    frames.learn(a.data());
    // Far more than can be held, of no frame at all, then a frame: it is found.
    const Bytes noise(3 * AdtsFrames::kMaxHeld, 0x55);
    frames.add(noise.data(), noise.size(), 1);
    EXPECT_TRUE(drain(frames).empty());
    frames.add(a.data(), a.size(), 2);
    std::vector<Found> found = drain(frames);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].bytes, a);
    EXPECT_EQ(found[0].pts, 2);
    // Half a frame, forgotten: its other half is no frame.
    frames.add(a.data(), 150, 3);
    EXPECT_TRUE(drain(frames).empty());
    frames.clear();
    frames.add(a.data() + 150, a.size() - 150, 4);
    EXPECT_TRUE(drain(frames).empty());
    EXPECT_TRUE(frames.learnt()) << "the stream's header stays";
}

} // namespace
} // namespace lumo::decklink
