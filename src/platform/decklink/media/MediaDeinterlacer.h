// Decoding and conversion (decoder thread). Deinterlaces decoded pictures of an interlaced
// source (1080i, 576i, 480i) before they are converted to the capture format, so that moving
// edges show no combing: at field rate (one picture per field, two per coded frame) or at frame
// rate (one picture per frame, made from its first field), with libavfilter.
//
// The method is yadif with its spatial check, run causally: each frame is given to the filter
// twice, and the filter sees the frame's own copy where it would look at the next frame. Its
// pictures therefore come out as soon as the frame is pushed, with no lookahead: the delay is the
// filtering alone. Which pixels move is told by the previous frame and by the spatial check (a
// line of the other field that is brighter or darker than both its neighbours is a comb tooth):
// moving pixels are interpolated within the field, still ones are woven. yadif makes no spatial
// check on the second and the next-to-last line; without a next frame a thing seen in one field
// only could stay woven there, so those lines, when interpolated, are the mean of their
// neighbours. The first frame after the graph is built (or rebuilt, or reset) has no previous
// frame and relies on the spatial check alone.
//
// Measured on 1920x1080 yuv420p on one core, with a horizontally moving picture woven from a
// 59.94p source (dB: each picture against the progressive frame of its field):
//   yadif, causal (this class)    lookahead 0        field rate   7.7 ms CPU a frame   37.0 dB
//   yadif, as the filter runs     lookahead 1 frame  field rate   9.0 ms CPU a frame   36.9 dB
//   bwdif, as the filter runs     lookahead 1 frame  field rate   4.8 ms CPU a frame   37.1 dB
//   bwdif, causal                 lookahead 0        field rate   4.4 ms CPU a frame   35.3 dB
//   estdif (spatial only)         lookahead 1 frame  field rate   150-270 ms a frame   36.5 dB
// None of them combs there. estdif, though it looks at one field only, holds each frame until
// the next one arrives (it takes the second field's time from it), and takes several times a
// frame's duration; bwdif loses detail when run causally. Causal yadif is the lowest-delay
// method that keeps up. With the filter's own threads (one per core by default) a 1080i frame
// took 1.5 to 2.2 ms at field rate and 0.8 to 1.2 ms at frame rate on 15 cores.
//
// Timestamps. A frame's time is its pts (best_effort_timestamp when it has none). Pictures come
// out in the order they are shown, the first field's first (top or bottom, as push is told).
// Their pts and duration are in outputTimeBase(timeBase), half the time base push was given (its
// denominator doubled), so that half a frame is always a whole number of ticks: at field rate a
// frame of pts P and duration D gives pictures at 2P and 2P + D, each of duration D; at frame
// rate one picture at 2P of duration 2D. A frame without pts gives pictures without pts
// (AV_NOPTS_VALUE) that still carry their durations. AVFrame::time_base and pkt_duration of each
// picture are set accordingly.
//
// Pixel formats: any the decoder gives (yuv420p, yuv422p, nv12, yuyv422, uyvy422...). The
// filter works on planar YUV, so packed and semi-planar pictures come out planar at the same
// chroma resolution (nv12 as yuv420p, yuyv422 and uyvy422 as yuv422p); planar ones keep their
// format. Size, colour space, range, primaries, transfer and aspect ratio are kept.
#pragma once

#include "platform/decklink/media/MediaFFmpeg.h"

#include <cstdint>
#include <deque>
#include <string>

struct AVFilterGraph;
struct AVFilterContext;

namespace lumo::decklink {

class MediaDeinterlacer {
public:
    // How the frame's lines are arranged in time. A progressive frame is passed on as it is.
    enum class FieldOrder { Progressive, TopFirst, BottomFirst };
    // One picture per frame, or one per field.
    enum class Rate { Frames, Fields };

    MediaDeinterlacer();
    ~MediaDeinterlacer();
    MediaDeinterlacer(const MediaDeinterlacer&) = delete;
    MediaDeinterlacer& operator=(const MediaDeinterlacer&) = delete;

    // Feeds one decoded frame whose pts and duration (> 0) are in timeBase; its pictures are
    // ready for pull when it returns. Builds the filter graph on the first interlaced frame and
    // rebuilds it when the size, pixel format, range (full or not), field order or rate change.
    // False, with the reason in error and no picture added, when the frame has no picture data,
    // no duration or no valid time base, or the graph cannot be built or refuses the frame (an
    // unsupported pixel format, fewer than 3 columns or lines); the next frame builds the graph
    // afresh.
    bool push(const AVFrame& frame, FieldOrder order, Rate rate, AVRational timeBase,
              std::int64_t duration, std::string& error);

    // Moves the next picture into out (replacing what it held); false when none is ready.
    // Pictures wait here until pulled: pull them all after each push.
    bool pull(AVFrame& out);

    // Forgets the pictures not yet pulled and the frames the filter remembers (a source that
    // starts again).
    void reset();

    // The filter and its options for a field order and rate, for the log.
    static std::string method(FieldOrder order, Rate rate);
    // Frames the method needs after a frame before it outputs that frame's pictures.
    static int lookaheadFrames() { return 0; }
    // The time base of the pictures' pts and duration for frames in timeBase.
    static AVRational outputTimeBase(AVRational timeBase);

private:
    struct Key {
        int width = 0, height = 0, format = -1;
        bool fullRange = false; // what a format converter in the graph must keep
        FieldOrder order = FieldOrder::Progressive;
        Rate rate = Rate::Frames;
        bool operator==(const Key&) const = default;
    };
    // What a pushed frame's pictures take from it.
    struct Source {
        std::int64_t sequence = -1;
        std::int64_t pts = 0;
        std::int64_t duration = 0;
        AVRational timeBase{0, 1};
        Rate rate = Rate::Frames;
    };

    bool build(const Key& key, std::string& error);
    // Moves the pictures the graph has made of source into ready_, dropping what it passed through.
    bool drain(const Source& source, const AVFrame& frame, std::string& error);
    // Gives a picture of source (its field 0 or 1) its time and the frame's properties.
    static void finish(AVFrame& picture, const Source& source, int field, const AVFrame& frame);
    void release();
    static std::string formatError(const char* what, const Key& key, int code);

    AVFilterGraph* graph_ = nullptr;
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    Key key_;
    std::int64_t sequence_ = 0; // frames fed since the graph was built
    FramePtr taken_;            // a picture as it comes out of the graph
    std::deque<FramePtr> ready_;
};

} // namespace lumo::decklink
