// Decoding and conversion: the deinterlacer (decoder thread).
#include "platform/decklink/media/MediaDeinterlacer.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstdio>

namespace lumo::decklink {
namespace {

// The graph runs in a time base of its own, one tick a push, so that the filter's timeline can
// tell the two pushes of a frame apart: frame k goes in at 2k and its copy at 2k + 1. The filter
// doubles the time base, so a picture of frame k comes out at 4k (the first field) or 4k + 1 (the
// second); a copy it passes through untouched comes out at 4k + 2 and is dropped.
constexpr const char* kGraphTimeBase = "1/1";
// Deinterlace only when the frame's copy arrives: the filter then holds the frame as its
// current picture, its predecessor as the previous one and the copy as the next one. When the
// next frame arrives the copy would be current; it is passed through instead (no work).
constexpr const char* kTimeline = "mod(t,2)";

const char* pixelFormatName(int format) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name != nullptr ? name : "an unknown pixel format";
}

std::string filterOptions(MediaDeinterlacer::FieldOrder order, MediaDeinterlacer::Rate rate) {
    std::string options =
        rate == MediaDeinterlacer::Rate::Fields ? "mode=send_field" : "mode=send_frame";
    options += order == MediaDeinterlacer::FieldOrder::BottomFirst ? ":parity=bff" : ":parity=tff";
    options += ":deint=all";
    return options;
}

template <typename Sample>
void averageRow(std::uint8_t* row, std::ptrdiff_t stride, int bytes) {
    auto* here = reinterpret_cast<Sample*>(row);
    const auto* above = reinterpret_cast<const Sample*>(row - stride);
    const auto* below = reinterpret_cast<const Sample*>(row + stride);
    for (int x = 0; x < bytes / static_cast<int>(sizeof(Sample)); ++x) {
        here[x] = static_cast<Sample>((above[x] + below[x] + 1) / 2);
    }
}

// The filter makes its spatial check on every interpolated line but the second and the
// next-to-last; with no next frame to look at, a thing seen in one field only can stay woven
// there. Of those two lines, the one that is interpolated (its row number has the parity
// `interpolated`) is made the mean of its neighbours instead, on every plane.
void interpolateEdgeLines(AVFrame& picture, int interpolated) {
    const auto format = static_cast<AVPixelFormat>(picture.format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) == 0 ||
        av_frame_make_writable(&picture) < 0) {
        return;
    }
    const bool wide = descriptor->comp[0].depth > 8;
    for (int plane = 0; plane < 4 && picture.data[plane] != nullptr; ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        const int rows =
            chroma ? AV_CEIL_RSHIFT(picture.height, descriptor->log2_chroma_h) : picture.height;
        const int bytes = av_image_get_linesize(format, picture.width, plane);
        const std::ptrdiff_t stride = picture.linesize[plane];
        for (const int y : {1, rows - 2}) {
            if (y > 0 && y + 1 < rows && y % 2 == interpolated) {
                std::uint8_t* row = picture.data[plane] + y * stride;
                if (wide) {
                    averageRow<std::uint16_t>(row, stride, bytes);
                } else {
                    averageRow<std::uint8_t>(row, stride, bytes);
                }
            }
        }
    }
}

} // namespace

MediaDeinterlacer::MediaDeinterlacer()
    : taken_(av_frame_alloc()) {}

MediaDeinterlacer::~MediaDeinterlacer() {
    release();
}

std::string MediaDeinterlacer::method(FieldOrder order, Rate rate) {
    return "yadif=" + filterOptions(order, rate) +
           ", causal (the frame itself in place of the next one: no lookahead)";
}

AVRational MediaDeinterlacer::outputTimeBase(AVRational timeBase) {
    return av_mul_q(timeBase, AVRational{1, 2});
}

void MediaDeinterlacer::release() {
    avfilter_graph_free(&graph_);
    source_ = nullptr;
    sink_ = nullptr;
    key_ = Key{};
    sequence_ = 0;
}

void MediaDeinterlacer::reset() {
    ready_.clear();
    release();
}

bool MediaDeinterlacer::build(const Key& key, std::string& error) {
    release();
    const auto fail = [&](const char* what, int code) {
        error = formatError(what, key, code);
        release();
        return false;
    };
    graph_ = avfilter_graph_alloc();
    if (graph_ == nullptr) {
        return fail("cannot allocate the filter graph", AVERROR(ENOMEM));
    }
    // A converter the graph puts in front of the filter repacks the samples and keeps their
    // range (it would bring full range to limited otherwise).
    graph_->scale_sws_opts = av_strdup(key.fullRange ? "out_range=full" : "out_range=limited");
    char arguments[160];
    std::snprintf(arguments, sizeof arguments,
                  "video_size=%dx%d:pix_fmt=%d:time_base=%s:pixel_aspect=1/1", key.width,
                  key.height, key.format, kGraphTimeBase);
    const std::string options = filterOptions(key.order, key.rate) + ":enable=" + kTimeline;
    AVFilterContext* deinterlace = nullptr;
    int code = avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "source",
                                            arguments, nullptr, graph_);
    if (code >= 0) {
        code = avfilter_graph_create_filter(&deinterlace, avfilter_get_by_name("yadif"),
                                            "deinterlace", options.c_str(), nullptr, graph_);
    }
    if (code >= 0) {
        code = avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "sink",
                                            nullptr, nullptr, graph_);
    }
    if (code >= 0) {
        code = avfilter_link(source_, 0, deinterlace, 0);
    }
    if (code >= 0) {
        code = avfilter_link(deinterlace, 0, sink_, 0);
    }
    if (code >= 0) {
        // Formats the filter does not take (packed and semi-planar ones) get a converter in
        // front of it here.
        code = avfilter_graph_config(graph_, nullptr);
    }
    if (code < 0) {
        return fail("cannot be deinterlaced", code);
    }
    key_ = key;
    return true;
}

std::string MediaDeinterlacer::formatError(const char* what, const Key& key, int code) {
    char text[200];
    std::snprintf(text, sizeof text, "%dx%d pictures in %s %s: %s", key.width, key.height,
                  pixelFormatName(key.format), what, ffmpegErrorText(code).c_str());
    return text;
}

bool MediaDeinterlacer::push(const AVFrame& frame, FieldOrder order, Rate rate, AVRational timeBase,
                             std::int64_t duration, std::string& error) {
    if (frame.data[0] == nullptr || frame.width <= 0 || frame.height <= 0) {
        error = "a frame without picture data cannot be deinterlaced";
        return false;
    }
    if (duration <= 0 || timeBase.num <= 0 || timeBase.den <= 0) {
        error = "a frame without a duration cannot be deinterlaced";
        return false;
    }
    Source source;
    source.pts = frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
    source.duration = duration;
    source.timeBase = timeBase;
    source.rate = rate;

    FramePtr copy(av_frame_clone(&frame));
    if (!copy) {
        error = "out of memory for a frame to deinterlace";
        return false;
    }
    if (order == FieldOrder::Progressive) {
        source.rate = Rate::Frames;
        finish(*copy, source, 0, frame);
        ready_.push_back(std::move(copy));
        return true;
    }

    const Key key{frame.width, frame.height, frame.format, frame.color_range == AVCOL_RANGE_JPEG,
                  order,       rate};
    if ((graph_ == nullptr || !(key == key_)) && !build(key, error)) {
        return false;
    }
    source.sequence = sequence_++;
    const std::size_t before = ready_.size();
    bool ok = true;
    for (std::int64_t pass = 0; pass < 2 && ok; ++pass) {
        copy->pts = 2 * source.sequence + pass;
        const int code = av_buffersrc_add_frame_flags(
            source_, copy.get(), AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
        if (code < 0) {
            error = formatError("are refused by the deinterlacer", key_, code);
            ok = false;
        } else {
            ok = drain(source, frame, error);
        }
    }
    if (!ok) {
        ready_.resize(before);
        release();
    }
    return ok;
}

bool MediaDeinterlacer::drain(const Source& source, const AVFrame& frame, std::string& error) {
    for (;;) {
        const int code = av_buffersink_get_frame(sink_, taken_.get());
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) {
            return true;
        }
        if (code < 0) {
            error = formatError("cannot be deinterlaced", key_, code);
            return false;
        }
        const std::int64_t pts = taken_->pts;
        const std::int64_t field = pts % 4;
        if (field >= 2 || pts / 4 != source.sequence) {
            av_frame_unref(taken_.get()); // a copy, passed through
            continue;
        }
        FramePtr picture(av_frame_alloc());
        if (!picture) {
            av_frame_unref(taken_.get());
            error = "out of memory for a deinterlaced picture";
            return false;
        }
        av_frame_move_ref(picture.get(), taken_.get());
        // The lines kept are those of the field shown: the first field's, or the other's.
        const int firstParity = key_.order == FieldOrder::BottomFirst ? 1 : 0;
        const int keptParity = field == 0 ? firstParity : 1 - firstParity;
        interpolateEdgeLines(*picture, 1 - keptParity);
        finish(*picture, source, static_cast<int>(field), frame);
        ready_.push_back(std::move(picture));
    }
}

void MediaDeinterlacer::finish(AVFrame& picture, const Source& source, int field,
                               const AVFrame& frame) {
    const bool fields = source.rate == Rate::Fields;
    picture.pts =
        source.pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : 2 * source.pts + field * source.duration;
    picture.best_effort_timestamp = picture.pts;
    picture.pkt_duration = fields ? source.duration : 2 * source.duration;
    picture.time_base = outputTimeBase(source.timeBase);
    picture.interlaced_frame = 0;
    picture.top_field_first = 0;
    picture.color_range = frame.color_range; // as it was, also when unspecified
}

bool MediaDeinterlacer::pull(AVFrame& out) {
    if (ready_.empty()) {
        return false;
    }
    av_frame_unref(&out);
    av_frame_move_ref(&out, ready_.front().get());
    ready_.pop_front();
    return true;
}

} // namespace lumo::decklink
