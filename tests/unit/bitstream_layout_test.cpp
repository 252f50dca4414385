// The Dolby Digital path on every layout AC-3 carries, against ffmpeg's own decoder: each
// layout is encoded from one distinct tone per channel, wrapped in IEC 61937 bursts by ffmpeg's
// spdif muxer, played through the path in capture-sized packets, and every output channel is
// compared sample by sample with the channel of ffmpeg's decode that belongs there (its
// correlation and its level), and a channel the layout does not carry must stay silent. The
// streams are made at run time in the test's scratch directory.
#include "audio/DDDecoder.h"
#include "audio/SurroundOutput.h"
#include "fixtures/BitstreamFixtures.h"
#include "fixtures/FFmpegProcess.h"
#include "fixtures/ScratchDir.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lumo {
namespace {

using audio_out::SampleType;

// One channel of a layout as ffmpeg names it, its tone, and where it belongs in the output
// (a back centre belongs to both rear speakers, 3 dB down).
struct SourceChannel {
    const char* name;
    int hz;
    int place; // an output channel, or -1 for both rears
};
constexpr SourceChannel FL{"FL", 440, SurroundOutput::kFrontLeft};
constexpr SourceChannel FR{"FR", 550, SurroundOutput::kFrontRight};
constexpr SourceChannel FC{"FC", 660, SurroundOutput::kCentre};
constexpr SourceChannel LFE{"LFE", 60, SurroundOutput::kLfe};
constexpr SourceChannel BL{"BL", 770, SurroundOutput::kRearLeft};
constexpr SourceChannel BR{"BR", 880, SurroundOutput::kRearRight};
constexpr SourceChannel BC{"BC", 990, -1};

struct LayoutCase {
    const char* codingMode; // AC-3's front/rear channels
    // ffmpeg's channels in its own order (the order of its decode).
    std::vector<SourceChannel> channels;
};

std::string layoutName(const LayoutCase& c) {
    std::string name;
    for (const SourceChannel& s : c.channels) {
        name += (name.empty() ? "" : "+") + std::string(s.name);
    }
    return name;
}

// The six output channels of a run of interleaved six-channel float bytes.
std::vector<std::vector<float>> outputChannels(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::vector<float>> channels;
    for (int c = 0; c < SurroundOutput::kChannels; ++c) {
        channels.push_back(test::channelOf(bytes, c));
    }
    return channels;
}

std::vector<float> floatsOf(const std::string& bytes) {
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

struct Comparison {
    double correlation = 0;
    double levelDb = 0; // ours against ffmpeg's, in dB
};

Comparison compare(const std::vector<float>& ours, const std::vector<float>& reference,
                   std::size_t from, std::size_t to) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = from; i < to; ++i) {
        xy += static_cast<double>(ours[i]) * reference[i];
        xx += static_cast<double>(ours[i]) * ours[i];
        yy += static_cast<double>(reference[i]) * reference[i];
    }
    Comparison c;
    c.correlation = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    c.levelDb = xx > 0 && yy > 0 ? 10 * std::log10(xx / yy) : -999;
    return c;
}

TEST(BitstreamLayouts, EveryAc3LayoutPlaysOnItsSpeakersAsFfmpegDecodesIt) {
    // Every coding mode with and without LFE that ffmpeg's encoder makes (it has no 2/2 with
    // LFE).
    const LayoutCase cases[] = {
        {"1/0", {FC}},
        {"1/0+LFE", {FC, LFE}},
        {"2/0", {FL, FR}},
        {"2/0+LFE", {FL, FR, LFE}},
        {"3/0", {FL, FR, FC}},
        {"3/0+LFE", {FL, FR, FC, LFE}},
        {"2/1", {FL, FR, BC}},
        {"2/1+LFE", {FL, FR, LFE, BC}},
        {"3/1", {FL, FR, FC, BC}},
        {"3/1+LFE", {FL, FR, FC, LFE, BC}},
        {"2/2", {FL, FR, BL, BR}},
        {"3/2", {FL, FR, FC, BL, BR}},
        {"3/2+LFE", {FL, FR, FC, LFE, BL, BR}},
    };
    test::ScratchDir scratch;
    double lowestCorrelation = 1;
    double largestLevelDb = 0;
    std::string table = "layout   ffmpeg layout        | FL               FR               C "
                        "               LFE              RL               RR\n";
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.codingMode);
        const std::string layout = layoutName(c);
        std::string tones;
        for (const SourceChannel& s : c.channels) {
            tones += (tones.empty() ? "" : "|") + std::string("0.25*sin(2*PI*") +
                     std::to_string(s.hz) + "*t)";
        }
        ASSERT_TRUE(test::runFFmpeg({"-y", "-f", "lavfi", "-i",
                                     "aevalsrc=" + tones + ":s=48000:c=" + layout + ":d=0.96",
                                     "-c:a", "ac3", "stream.ac3"}));
        // The spdif muxer writes the bursts as raw 16-bit little-endian stereo words.
        ASSERT_TRUE(
            test::runFFmpeg({"-y", "-i", "stream.ac3", "-c", "copy", "-f", "spdif", "bursts.raw"}));
        ASSERT_TRUE(test::runFFmpeg({"-y", "-drc_scale", "0", "-i", "stream.ac3", "-f", "f32le",
                                     "-c:a", "pcm_f32le", "decoded.f32"}));
        const std::string raw = test::slurp("bursts.raw");
        const std::vector<float> decoded = floatsOf(test::slurp("decoded.f32"));
        const std::size_t n = c.channels.size();
        ASSERT_GT(raw.size(), 0u);
        ASSERT_EQ(decoded.size() % n, 0u);

        // The bursts in packets as a capture card delivers them.
        test::RecordingOutput output;
        const audio_out::StreamHandle stream = output.createStream(48000, 6, SampleType::float32);
        output.streams[stream].level = 80000; // neither filled nor trimmed
        SurroundOutput surround(output, stream);
        DDDecoder decoder(surround);
        const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
        for (auto& packet : test::packetsOf(bytes, static_cast<std::int64_t>(bytes.size() / 4))) {
            decoder.decodeDD(static_cast<std::int32_t>(packet.size() / 4), packet.data(), 1.0f);
        }
        const auto ours = outputChannels(output.bytesOf(stream));

        // What belongs on each output channel: the sum of ffmpeg's channels placed there.
        const std::size_t frames = decoded.size() / n;
        std::vector<std::vector<float>> expected(6, std::vector<float>(frames, 0.0f));
        std::vector<bool> carried(6, false);
        for (std::size_t k = 0; k < n; ++k) {
            const SourceChannel& s = c.channels[k];
            for (int place : s.place >= 0 ? std::vector<int>{s.place}
                                          : std::vector<int>{SurroundOutput::kRearLeft,
                                                             SurroundOutput::kRearRight}) {
                const float gain = s.place >= 0 ? 1.0f : static_cast<float>(M_SQRT1_2);
                carried[place] = true;
                for (std::size_t i = 0; i < frames; ++i) {
                    expected[place][i] += gain * decoded[i * n + k];
                }
            }
        }
        // Both decoders start at the stream's first frame; leave out the first two frames and
        // the last (a stream's ends are the encoder's business).
        const std::size_t from = 2 * 1536;
        const std::size_t to = std::min(frames, ours[0].size()) - 1536;
        ASSERT_GT(to, from + 4 * 1536);
        char row[64];
        std::snprintf(row, sizeof row, "%-8s %-20s |", c.codingMode, layout.c_str());
        table += row;
        for (int place = 0; place < 6; ++place) {
            SCOPED_TRACE(test::kChannelNames[place]);
            if (!carried[place]) {
                float peak = 0;
                for (float x : ours[place]) {
                    peak = std::max(peak, std::fabs(x));
                }
                EXPECT_EQ(peak, 0.0f);
                table += "   silent        ";
                continue;
            }
            const Comparison m = compare(ours[place], expected[place], from, to);
            lowestCorrelation = std::min(lowestCorrelation, m.correlation);
            largestLevelDb = std::max(largestLevelDb, std::fabs(m.levelDb));
            EXPECT_GT(m.correlation, 0.9999);
            EXPECT_LT(std::fabs(m.levelDb), 0.01);
            std::snprintf(row, sizeof row, " %.6f %+.3f ", m.correlation, m.levelDb);
            table += row;
        }
        table += "\n";
    }
    // The table of correlation and level (dB) per output channel against ffmpeg's decode.
    std::printf("%slowest correlation %.7f, largest level difference %.4f dB\n", table.c_str(),
                lowestCorrelation, largestLevelDb);
}

} // namespace
} // namespace lumo
