// Sound queue and clock: where the time of a source lies on the device's, and the conversions
// between FFmpeg's timestamps, nanoseconds and sample frames. A SourceClock belongs to the one
// thread that decodes its source (the decoder, or the audio thread for a separate audio input).
#pragma once

#include "platform/decklink/SignalFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cstdint>

namespace lumo::decklink {

inline constexpr std::int64_t kNsPerSecond = 1000000000;

inline std::int64_t toNs(std::int64_t timestamp, AVRational timeBase) {
    return av_rescale_q(timestamp, timeBase, AVRational{1, static_cast<int>(kNsPerSecond)});
}

inline std::int64_t nsToSamples(std::int64_t ns) {
    return av_rescale(ns, kAudioSampleRate, kNsPerSecond);
}

// Where the time of a source lies on the device's, kept by the one thread that decodes it (the
// decoder, or the audio thread for a separate audio input): device time = source time + offset.
// A paced source's offset is set when it opens and moves on by one pass at each loop; a live
// source's follows its least delayed packet.
struct SourceClock {
    std::int64_t sourceStartNs = 0;
    std::int64_t offsetNs = 0; // device time = source time + offset
    bool offsetKnown = false;
    std::int64_t passEndNs = 0; // paced: the end of what this pass has delivered, source time

    // Paced: the source's start is the device's time 0.
    void startPaced() {
        offsetNs = -sourceStartNs;
        offsetKnown = true;
        passEndNs = sourceStartNs;
    }

    // Live: a packet that arrived sinceStartNs after the device's time 0.
    void observe(const AVPacket& packet, AVRational timeBase, std::int64_t sinceStartNs) {
        const std::int64_t ts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        if (ts == AV_NOPTS_VALUE) {
            return;
        }
        // The least delayed packet says best where the source's clock lies.
        const std::int64_t candidate = sinceStartNs - toNs(ts, timeBase);
        offsetNs = offsetKnown ? std::min(offsetNs, candidate) : candidate;
        offsetKnown = true;
    }

    // What has been decoded reaches up to sourceEndNs (source time).
    void reached(std::int64_t sourceEndNs) { passEndNs = std::max(passEndNs, sourceEndNs); }

    // A file starts again: its next pass follows the end of this one.
    void looped() {
        offsetNs += passEndNs - sourceStartNs;
        passEndNs = sourceStartNs;
    }
};

} // namespace lumo::decklink
