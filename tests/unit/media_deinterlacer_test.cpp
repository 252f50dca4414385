// The deinterlacer of the media device, on interlaced frames composed here: a vertical luma ramp
// with a bright vertical bar that moves right by kStep pixels every field. In a frame the bar is
// at x on the lines of the field shown first and at x + kStep on the other lines, so the woven
// frame combs along the bar's edges, and a picture of one field shows the bar at one place.
#include "platform/decklink/media/MediaDeinterlacer.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace lumo::decklink {
namespace {

using FieldOrder = MediaDeinterlacer::FieldOrder;
using Rate = MediaDeinterlacer::Rate;

constexpr int kFirstX = 64; // the bar's left edge in the first field of the first frame
constexpr int kStep = 16;   // how far it moves in a field
constexpr int kBarWidth = 32;
constexpr int kBarLift = 120; // how much brighter than the ramp it is
constexpr int kFrames = 4;    // frames a case pushes
constexpr AVRational kTimeBase{1, 90000};
constexpr std::int64_t kDuration = 3003; // 29.97 frames a second

// Combing, over the columns [x0, x1) and all rows: mean |L(x,y) - L(x,y+1)| divided by
// mean |L(x,y) - L(x,y+2)|, L being luma. Rows y and y+2 always belong to the same field. In a
// picture of one instant that is smooth vertically adjacent rows are more alike than rows two
// apart (the ramp alone gives 0.5, rows with nothing in common about 1); where rows of two
// instants alternate, every moving edge adds to the numerator only, and the ratio goes far above
// 1. So a deinterlaced picture must stay under 1, and a woven frame of the moving bar is far over.
constexpr double kCombedAbove = 4.0;
constexpr double kCleanBelow = 1.0;

int depthOf(int format) {
    return av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format))->comp[0].depth;
}

// Where the luma sample of (x, y) is, in the formats these tests use.
std::uint8_t* lumaAddress(const AVFrame& frame, int x, int y) {
    std::uint8_t* row = frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0];
    switch (frame.format) {
    case AV_PIX_FMT_YUYV422:
        return row + 2 * x;
    case AV_PIX_FMT_UYVY422:
        return row + 2 * x + 1;
    default:
        return row + x * (depthOf(frame.format) > 8 ? 2 : 1);
    }
}

// Luma in 8-bit units.
int luma(const AVFrame& frame, int x, int y) {
    const int depth = depthOf(frame.format);
    if (depth > 8) {
        std::uint16_t sample = 0;
        std::memcpy(&sample, lumaAddress(frame, x, y), sizeof sample);
        return sample >> (depth - 8);
    }
    return *lumaAddress(frame, x, y);
}

void setLuma(AVFrame& frame, int x, int y, int value) {
    const int depth = depthOf(frame.format);
    if (depth > 8) {
        const auto sample = static_cast<std::uint16_t>(value << (depth - 8));
        std::memcpy(lumaAddress(frame, x, y), &sample, sizeof sample);
    } else {
        *lumaAddress(frame, x, y) = static_cast<std::uint8_t>(value);
    }
}

int ramp(int y, int height) {
    return 16 + y * 100 / height;
}

// A frame with neutral chroma and lumaOf(x, y) for each pixel.
template <typename Luma>
FramePtr makeFrame(int width, int height, AVPixelFormat format, Luma&& lumaOf) {
    FramePtr frame(av_frame_alloc());
    frame->width = width;
    frame->height = height;
    frame->format = format;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        ADD_FAILURE() << "no buffer for a " << width << "x" << height << " frame";
        return frame;
    }
    // Neutral chroma: 128 in every byte of an 8-bit format, the middle value in a wider one.
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    const int depth = depthOf(format);
    for (int plane = 0; plane < 4 && frame->data[plane] != nullptr; ++plane) {
        const int rows = plane == 0 ? height : AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h);
        for (int y = 0; y < rows; ++y) {
            std::uint8_t* row =
                frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane];
            if (depth > 8) {
                const auto middle = static_cast<std::uint16_t>(1 << (depth - 1));
                for (int i = 0; i < frame->linesize[plane] / 2; ++i) {
                    std::memcpy(row + 2 * i, &middle, sizeof middle);
                }
            } else {
                std::memset(row, 128, static_cast<std::size_t>(frame->linesize[plane]));
            }
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            setLuma(*frame, x, y, lumaOf(x, y));
        }
    }
    frame->sample_aspect_ratio = AVRational{16, 15};
    frame->colorspace = AVCOL_SPC_BT470BG;
    frame->color_range = AVCOL_RANGE_JPEG;
    frame->color_primaries = AVCOL_PRI_BT470BG;
    frame->color_trc = AVCOL_TRC_GAMMA28;
    return frame;
}

// Frame k of the moving bar: its first field (in time) has the bar at kFirstX + 2 * kStep * k.
FramePtr wovenBar(int width, int height, AVPixelFormat format, FieldOrder order, int k) {
    const int firstX = kFirstX + 2 * kStep * k;
    const int firstParity = order == FieldOrder::BottomFirst ? 1 : 0;
    FramePtr frame = makeFrame(width, height, format, [&](int x, int y) {
        const int left = y % 2 == firstParity ? firstX : firstX + kStep;
        return ramp(y, height) + (x >= left && x < left + kBarWidth ? kBarLift : 0);
    });
    frame->interlaced_frame = 1;
    frame->top_field_first = order == FieldOrder::TopFirst ? 1 : 0;
    frame->pts = k * kDuration;
    return frame;
}

// Columns the bar crosses in frames 0 to 7 (the most a test pushes), with a margin.
constexpr int kRegionX0 = kFirstX - 8;
constexpr int kRegionX1 = kFirstX + 2 * kStep * 8 + kBarWidth + 8;

double comb(const AVFrame& frame, int x0, int x1) {
    double adjacent = 0;
    double twoApart = 0;
    for (int y = 0; y + 2 < frame.height; ++y) {
        for (int x = x0; x < x1; ++x) {
            const int here = luma(frame, x, y);
            adjacent += std::abs(here - luma(frame, x, y + 1));
            twoApart += std::abs(here - luma(frame, x, y + 2));
        }
    }
    return adjacent / twoApart;
}

// The middle of the bar on row y (the pixels brighter than the ramp by half the bar's lift);
// -1 when it is not there.
double barCentre(const AVFrame& frame, int y) {
    double sum = 0;
    int count = 0;
    for (int x = 0; x < frame.width; ++x) {
        if (luma(frame, x, y) > ramp(y, frame.height) + kBarLift / 2) {
            sum += x;
            ++count;
        }
    }
    return count > 0 ? sum / count : -1;
}

// Where the bar's middle is in field `field` (0 first, 1 second) of frame k.
double expectedCentre(int k, int field) {
    return kFirstX + 2 * kStep * k + kStep * field + (kBarWidth - 1) / 2.0;
}

struct Stream {
    int width, height;
    AVPixelFormat format;
    FieldOrder order;
    Rate rate;
    AVPixelFormat outFormat; // what the pictures come out in
};

std::string describe(const Stream& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height) + " " +
           av_get_pix_fmt_name(s.format) +
           (s.order == FieldOrder::TopFirst ? " top first" : " bottom first") +
           (s.rate == Rate::Fields ? " fields" : " frames");
}

// Pushes frames first..first+count-1 of the moving bar and checks, after each push, that its
// pictures are ready (no lookahead), in time order, of the stream's size, format and colour
// properties, with the lines of the field shown untouched, the bar where that field has it on
// every row, and no combing. Returns the highest comb figure seen.
double pushAndCheck(MediaDeinterlacer& deinterlacer, const Stream& s, int first, int count) {
    double worst = 0;
    FramePtr picture(av_frame_alloc());
    for (int k = first; k < first + count; ++k) {
        SCOPED_TRACE(describe(s) + ", frame " + std::to_string(k));
        FramePtr frame = wovenBar(s.width, s.height, s.format, s.order, k);
        std::string error;
        EXPECT_TRUE(deinterlacer.push(*frame, s.order, s.rate, kTimeBase, kDuration, error))
            << error;
        int field = 0;
        while (deinterlacer.pull(*picture)) {
            EXPECT_EQ(picture->width, s.width);
            EXPECT_EQ(picture->height, s.height);
            EXPECT_EQ(picture->format, s.outFormat);
            EXPECT_EQ(picture->colorspace, frame->colorspace);
            EXPECT_EQ(picture->color_range, frame->color_range);
            EXPECT_EQ(picture->color_primaries, frame->color_primaries);
            EXPECT_EQ(picture->color_trc, frame->color_trc);
            EXPECT_EQ(av_cmp_q(picture->sample_aspect_ratio, frame->sample_aspect_ratio), 0);
            const double expected = expectedCentre(k, field);
            // The lines of the field shown are kept as they are.
            const int keptParity = (s.order == FieldOrder::BottomFirst) != (field == 1) ? 1 : 0;
            int changed = 0;
            for (int y = keptParity; y < s.height; y += 2) {
                for (int x = 0; x < s.width; ++x) {
                    changed += luma(*picture, x, y) != luma(*frame, x, y) ? 1 : 0;
                }
            }
            EXPECT_EQ(changed, 0) << "field " << field;
            int astray = 0; // rows where the bar is not where this field has it
            for (int y = 0; y < s.height; ++y) {
                if (std::abs(barCentre(*picture, y) - expected) > 1.0) {
                    ++astray;
                }
            }
            EXPECT_EQ(astray, 0) << "field " << field << "; row " << s.height / 2
                                 << " has the bar at " << barCentre(*picture, s.height / 2)
                                 << ", not " << expected;
            const double figure = comb(*picture, kRegionX0, kRegionX1);
            EXPECT_LT(figure, kCleanBelow) << "field " << field;
            worst = std::max(worst, figure);
            ++field;
        }
        EXPECT_EQ(field, s.rate == Rate::Fields ? 2 : 1);
    }
    return worst;
}

// How a stream shows in a test's name and messages.
void PrintTo(const Stream& s, std::ostream* out) {
    *out << describe(s);
}

class MediaDeinterlacerStreams : public ::testing::TestWithParam<Stream> {};

TEST_P(MediaDeinterlacerStreams, MovingEdgeCombsWhenWovenAndNotWhenDeinterlaced) {
    const Stream& s = GetParam();
    FramePtr woven = wovenBar(s.width, s.height, s.format, s.order, 0);
    const double raw = comb(*woven, kRegionX0, kRegionX1);
    EXPECT_GT(raw, kCombedAbove);
    MediaDeinterlacer deinterlacer;
    const double worst = pushAndCheck(deinterlacer, s, 0, kFrames);
    std::printf("%s: comb of the woven frame %.2f, of the deinterlaced pictures at most %.3f\n",
                describe(s).c_str(), raw, worst);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MediaDeinterlacerStreams,
    ::testing::Values(Stream{1920, 1080, AV_PIX_FMT_YUV420P, FieldOrder::TopFirst, Rate::Fields,
                             AV_PIX_FMT_YUV420P},
                      Stream{1920, 1080, AV_PIX_FMT_YUV420P, FieldOrder::TopFirst, Rate::Frames,
                             AV_PIX_FMT_YUV420P},
                      Stream{1920, 1080, AV_PIX_FMT_YUV420P, FieldOrder::BottomFirst, Rate::Fields,
                             AV_PIX_FMT_YUV420P},
                      Stream{1920, 1080, AV_PIX_FMT_YUV420P, FieldOrder::BottomFirst, Rate::Frames,
                             AV_PIX_FMT_YUV420P},
                      Stream{1920, 1080, AV_PIX_FMT_UYVY422, FieldOrder::TopFirst, Rate::Fields,
                             AV_PIX_FMT_YUV422P},
                      Stream{720, 576, AV_PIX_FMT_YUV422P, FieldOrder::TopFirst, Rate::Fields,
                             AV_PIX_FMT_YUV422P},
                      Stream{720, 576, AV_PIX_FMT_YUYV422, FieldOrder::BottomFirst, Rate::Frames,
                             AV_PIX_FMT_YUV422P},
                      Stream{720, 480, AV_PIX_FMT_NV12, FieldOrder::BottomFirst, Rate::Fields,
                             AV_PIX_FMT_YUV420P},
                      Stream{1920, 1080, AV_PIX_FMT_YUV420P10LE, FieldOrder::TopFirst, Rate::Fields,
                             AV_PIX_FMT_YUV420P10LE}),
    [](const ::testing::TestParamInfo<Stream>& info) {
        std::string name = describe(info.param);
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

// A bar that jumps (further than its width between frames, or back) is seen in one field of a
// frame and nowhere near in the previous frame: only the spatial check can tell it moves, and
// the lines the filter does not check (the second and the next-to-last) must not weave either.
TEST(MediaDeinterlacer, JumpsDoNotCombOnAnyLine) {
    for (const AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P10LE}) {
        for (const FieldOrder order : {FieldOrder::TopFirst, FieldOrder::BottomFirst}) {
            const Stream s{720, 576, format, order, Rate::Fields, format};
            MediaDeinterlacer deinterlacer;
            for (const int k : {0, 3, 1, 3, 0}) {
                pushAndCheck(deinterlacer, s, k, 1);
            }
        }
    }
}

// Size, pixel format, field order and rate change in the middle of a stream, and the source
// starts again: every change rebuilds the graph without an error, and the first frame after it
// (which has no predecessor) is not combed either.
TEST(MediaDeinterlacer, RebuildsWhenTheStreamChanges) {
    struct Step {
        Stream stream;
        bool resetFirst;
    };
    const Step steps[] = {
        {{1920, 1080, AV_PIX_FMT_YUV420P, FieldOrder::TopFirst, Rate::Fields, AV_PIX_FMT_YUV420P},
         false},
        {{720, 576, AV_PIX_FMT_YUV420P, FieldOrder::TopFirst, Rate::Fields, AV_PIX_FMT_YUV420P},
         false},
        {{720, 576, AV_PIX_FMT_YUYV422, FieldOrder::TopFirst, Rate::Fields, AV_PIX_FMT_YUV422P},
         false},
        {{720, 576, AV_PIX_FMT_YUYV422, FieldOrder::BottomFirst, Rate::Fields, AV_PIX_FMT_YUV422P},
         false},
        {{720, 576, AV_PIX_FMT_YUYV422, FieldOrder::BottomFirst, Rate::Frames, AV_PIX_FMT_YUV422P},
         false},
        {{720, 576, AV_PIX_FMT_YUYV422, FieldOrder::BottomFirst, Rate::Frames, AV_PIX_FMT_YUV422P},
         true},
    };
    MediaDeinterlacer deinterlacer;
    for (const Step& step : steps) {
        if (step.resetFirst) {
            deinterlacer.reset();
        }
        pushAndCheck(deinterlacer, step.stream, 0, 2);
    }
}

// Pictures lie where their fields are shown: the first at the frame's time, the second half a
// frame later, each half a frame long (a frame long at frame rate), in a time base where half a
// frame is a whole number of ticks even when a frame is one tick.
TEST(MediaDeinterlacer, PicturesLieHalfAFrameApart) {
    struct Case {
        AVRational timeBase;
        std::int64_t duration;
        std::int64_t firstPts;
    };
    const Case cases[] = {
        {{1001, 30000}, 1, 0},      // a frame is one tick
        {{1, 90000}, 3003, 900000}, // MPEG-TS
        {{1, 25}, 1, 5},            // 576i
        {{1, 1000}, 33, 1001},      // Matroska: an odd number of ticks
    };
    for (const Case& c : cases) {
        for (const Rate rate : {Rate::Fields, Rate::Frames}) {
            SCOPED_TRACE(std::to_string(c.timeBase.num) + "/" + std::to_string(c.timeBase.den) +
                         (rate == Rate::Fields ? " fields" : " frames"));
            const AVRational outBase = MediaDeinterlacer::outputTimeBase(c.timeBase);
            EXPECT_EQ(av_cmp_q(av_mul_q(outBase, AVRational{2, 1}), c.timeBase), 0);
            MediaDeinterlacer deinterlacer;
            std::vector<FramePtr> pictures;
            for (int k = 0; k < 3; ++k) {
                FramePtr frame = wovenBar(192, 64, AV_PIX_FMT_YUV420P, FieldOrder::TopFirst, 0);
                frame->pts = c.firstPts + k * c.duration;
                std::string error;
                ASSERT_TRUE(deinterlacer.push(*frame, FieldOrder::TopFirst, rate, c.timeBase,
                                              c.duration, error))
                    << error;
                for (FramePtr p(av_frame_alloc()); deinterlacer.pull(*p);
                     p.reset(av_frame_alloc())) {
                    EXPECT_EQ(av_cmp_q(p->time_base, outBase), 0);
                    pictures.push_back(std::move(p));
                }
            }
            const int perFrame = rate == Rate::Fields ? 2 : 1;
            ASSERT_EQ(pictures.size(), static_cast<std::size_t>(3 * perFrame));
            for (std::size_t i = 0; i < pictures.size(); ++i) {
                const AVFrame& p = *pictures[i];
                const auto k = static_cast<std::int64_t>(i) / perFrame;
                // Durations: perFrame pictures fill exactly one frame.
                EXPECT_EQ(av_compare_ts(p.pkt_duration * perFrame, outBase, c.duration, c.timeBase),
                          0);
                if (i % perFrame == 0) {
                    EXPECT_EQ(
                        av_compare_ts(p.pts, outBase, c.firstPts + k * c.duration, c.timeBase), 0);
                }
                if (i + 1 < pictures.size()) {
                    EXPECT_EQ(p.pts + p.pkt_duration, pictures[i + 1]->pts) << "picture " << i;
                }
            }
        }
    }
}

TEST(MediaDeinterlacer, FramesWithoutPtsKeepTheirDurations) {
    MediaDeinterlacer deinterlacer;
    FramePtr frame = wovenBar(192, 64, AV_PIX_FMT_YUV420P, FieldOrder::TopFirst, 0);
    frame->pts = AV_NOPTS_VALUE;
    std::string error;
    ASSERT_TRUE(
        deinterlacer.push(*frame, FieldOrder::TopFirst, Rate::Fields, kTimeBase, kDuration, error))
        << error;
    FramePtr picture(av_frame_alloc());
    int count = 0;
    while (deinterlacer.pull(*picture)) {
        EXPECT_EQ(picture->pts, AV_NOPTS_VALUE);
        EXPECT_EQ(picture->pkt_duration, kDuration); // half a frame in the doubled time base
        ++count;
    }
    EXPECT_EQ(count, 2);
}

// A progressive frame, even one with detail a deinterlacer would take for combing (lines
// alternating dark and bright), comes out as it went in: one picture, byte for byte, also while
// the graph holds interlaced frames of the same stream.
TEST(MediaDeinterlacer, ProgressiveFramesPassUnchanged) {
    for (const AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_UYVY422}) {
        for (const Rate rate : {Rate::Fields, Rate::Frames}) {
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) +
                         (rate == Rate::Fields ? " fields" : " frames"));
            MediaDeinterlacer deinterlacer;
            std::string error;
            FramePtr interlaced = wovenBar(720, 576, format, FieldOrder::TopFirst, 0);
            ASSERT_TRUE(deinterlacer.push(*interlaced, FieldOrder::TopFirst, rate, kTimeBase,
                                          kDuration, error))
                << error;
            FramePtr picture(av_frame_alloc());
            while (deinterlacer.pull(*picture)) {
            }
            FramePtr lines = makeFrame(720, 576, format,
                                       [](int x, int y) { return y % 2 == 0 ? 40 + x % 7 : 200; });
            lines->pts = 2 * kDuration;
            ASSERT_TRUE(deinterlacer.push(*lines, FieldOrder::Progressive, rate, kTimeBase,
                                          kDuration, error))
                << error;
            ASSERT_TRUE(deinterlacer.pull(*picture));
            EXPECT_EQ(picture->width, lines->width);
            EXPECT_EQ(picture->height, lines->height);
            ASSERT_EQ(picture->format, lines->format);
            const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
            for (int plane = 0; plane < 4 && lines->data[plane] != nullptr; ++plane) {
                const int rows = plane == 0
                                     ? lines->height
                                     : AV_CEIL_RSHIFT(lines->height, descriptor->log2_chroma_h);
                const auto bytes =
                    static_cast<std::size_t>(av_image_get_linesize(format, lines->width, plane));
                for (int y = 0; y < rows; ++y) {
                    ASSERT_EQ(std::memcmp(picture->data[plane] + y * picture->linesize[plane],
                                          lines->data[plane] + y * lines->linesize[plane], bytes),
                              0)
                        << "plane " << plane << ", row " << y;
                }
            }
            const AVRational outBase = MediaDeinterlacer::outputTimeBase(kTimeBase);
            EXPECT_EQ(av_compare_ts(picture->pts, outBase, lines->pts, kTimeBase), 0);
            EXPECT_EQ(av_compare_ts(picture->pkt_duration, outBase, kDuration, kTimeBase), 0);
            EXPECT_FALSE(deinterlacer.pull(*picture)) << "one picture only";
        }
    }
}

// Frames the graph cannot take are refused with a reason and leave no picture; the next good
// frame is deinterlaced as usual.
TEST(MediaDeinterlacer, RefusesWhatItCannotDeinterlace) {
    struct Case {
        const char* what;
        FramePtr frame;
        AVRational timeBase;
        std::int64_t duration;
    };
    FramePtr noData(av_frame_alloc());
    noData->width = 720;
    noData->height = 576;
    noData->format = AV_PIX_FMT_YUV420P;
    Case cases[] = {
        {"no picture data", std::move(noData), kTimeBase, kDuration},
        {"2x2 picture", makeFrame(2, 2, AV_PIX_FMT_YUV420P, [](int, int) { return 16; }), kTimeBase,
         kDuration},
        {"no duration", wovenBar(192, 64, AV_PIX_FMT_YUV420P, FieldOrder::TopFirst, 0), kTimeBase,
         0},
        {"no time base", wovenBar(192, 64, AV_PIX_FMT_YUV420P, FieldOrder::TopFirst, 0),
         AVRational{0, 1}, kDuration},
    };
    const Stream good{
        720, 64, AV_PIX_FMT_YUV420P, FieldOrder::TopFirst, Rate::Fields, AV_PIX_FMT_YUV420P};
    MediaDeinterlacer deinterlacer;
    FramePtr picture(av_frame_alloc());
    int k = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        pushAndCheck(deinterlacer, good, k++, 1);
        std::string error;
        EXPECT_FALSE(deinterlacer.push(*c.frame, FieldOrder::TopFirst, Rate::Fields, c.timeBase,
                                       c.duration, error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(deinterlacer.pull(*picture));
        pushAndCheck(deinterlacer, good, k++, 1);
    }
}

TEST(MediaDeinterlacer, ResetForgetsPicturesNotPulled) {
    MediaDeinterlacer deinterlacer;
    FramePtr frame = wovenBar(192, 64, AV_PIX_FMT_YUV420P, FieldOrder::TopFirst, 0);
    std::string error;
    ASSERT_TRUE(
        deinterlacer.push(*frame, FieldOrder::TopFirst, Rate::Fields, kTimeBase, kDuration, error))
        << error;
    deinterlacer.reset();
    FramePtr picture(av_frame_alloc());
    EXPECT_FALSE(deinterlacer.pull(*picture));
}

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double wallSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Over a longer 1080i stream every frame's pictures are ready as soon as it is pushed: the
// method's lookahead is what lookaheadFrames() says. Prints what a frame costs (CPU of all the
// filter's threads, and time on the clock), for information.
TEST(MediaDeinterlacer, NoLookaheadOver1080iStream) {
    EXPECT_EQ(MediaDeinterlacer::lookaheadFrames(), 0);
    constexpr int kCount = 30;
    for (const Rate rate : {Rate::Fields, Rate::Frames}) {
        std::vector<FramePtr> frames;
        for (int k = 0; k < kCount; ++k) {
            frames.push_back(wovenBar(1920, 1080, AV_PIX_FMT_YUV420P, FieldOrder::TopFirst, k % 8));
            frames.back()->pts = k * kDuration;
        }
        MediaDeinterlacer deinterlacer;
        FramePtr picture(av_frame_alloc());
        std::string error;
        double cpu = 0;
        double wall = 0;
        for (int k = 0; k < kCount; ++k) {
            const double cpuStart = cpuSeconds();
            const double wallStart = wallSeconds();
            ASSERT_TRUE(deinterlacer.push(*frames[k], FieldOrder::TopFirst, rate, kTimeBase,
                                          kDuration, error))
                << error;
            if (k > 0) { // the first frame also builds the graph
                cpu += cpuSeconds() - cpuStart;
                wall += wallSeconds() - wallStart;
            }
            int count = 0;
            while (deinterlacer.pull(*picture)) {
                EXPECT_EQ(picture->pts, 2 * k * kDuration + count * kDuration) << "frame " << k;
                ++count;
            }
            EXPECT_EQ(count, rate == Rate::Fields ? 2 : 1) << "frame " << k;
        }
        std::printf("%s: %.2f ms CPU, %.2f ms on the clock a 1920x1080 frame\n",
                    MediaDeinterlacer::method(FieldOrder::TopFirst, rate).c_str(),
                    cpu * 1000 / (kCount - 1), wall * 1000 / (kCount - 1));
    }
}

} // namespace
} // namespace lumo::decklink
