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
#include <cstdlib>

namespace lumo::decklink {

inline constexpr std::int64_t kNsPerSecond = 1000000000;

inline std::int64_t toNs(std::int64_t timestamp, AVRational timeBase) {
    return av_rescale_q(timestamp, timeBase, AVRational{1, static_cast<int>(kNsPerSecond)});
}

inline std::int64_t nsToSamples(std::int64_t ns) {
    return av_rescale(ns, kAudioSampleRate, kNsPerSecond);
}

inline std::int64_t samplesToNs(std::int64_t samples) {
    return av_rescale(samples, kNsPerSecond, kAudioSampleRate);
}

// Where the time of a source lies on the device's, kept by the one thread that decodes it (the
// decoder, or the audio thread for a separate audio input): device time = source time + offset.
// A paced source's offset is set when it opens and moves on by one pass at each loop; a live
// source's follows its least delayed packet, and jumps with the source's timestamps (a sender
// that starts again, a clock that wraps).
struct SourceClock {
    // Packets this much later than the least delayed one, one after another, or one packet this
    // much earlier, mean that the source's timestamps jumped.
    static constexpr std::int64_t kJumpNs = kNsPerSecond / 2;
    static constexpr int kLateRunToJump = 8;

    std::int64_t sourceStartNs = 0;
    std::int64_t offsetNs = 0; // device time = source time + offset
    bool offsetKnown = false;
    std::int64_t passEndNs = 0;       // paced: the end of what this pass has delivered, source time
    int lateRun = 0;                  // live: packets in a row later than kJumpNs behind the offset
    std::int64_t lateRunOffsetNs = 0; // ... the least delayed of them
    // Where the sound decoded last ends, in the stream's time base: a sound frame without a
    // timestamp of its own begins there (MPEG-TS stamps only the first of the frames a PES
    // packet carries, and a stream opened before its sound's rate was known gets the others
    // unstamped).
    std::int64_t nextSoundTs = AV_NOPTS_VALUE;

    // Paced: the source's start is the device's time 0.
    void startPaced() {
        offsetNs = -sourceStartNs;
        offsetKnown = true;
        passEndNs = sourceStartNs;
    }

    // Live: a packet that arrived sinceStartNs after the device's time 0. True when the
    // source's timestamps jumped (the offset was set anew; what was placed before no longer
    // lines up with what comes after).
    bool observe(const AVPacket& packet, AVRational timeBase, std::int64_t sinceStartNs) {
        const std::int64_t ts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
        if (ts == AV_NOPTS_VALUE) {
            return false;
        }
        return observeTime(toNs(ts, timeBase), sinceStartNs);
    }

    // The same for a packet at timestampNs of the source's time.
    bool observeTime(std::int64_t timestampNs, std::int64_t sinceStartNs) {
        // The least delayed packet says best where the source's clock lies.
        const std::int64_t candidate = sinceStartNs - timestampNs;
        if (!offsetKnown) {
            offsetNs = candidate;
            offsetKnown = true;
            lateRun = 0;
            return false;
        }
        if (candidate < offsetNs - kJumpNs) {
            offsetNs = candidate; // its timestamps moved ahead
            lateRun = 0;
            return true;
        }
        if (candidate > offsetNs + kJumpNs) {
            // Late: one packet may be held up on its way; a run of them means the timestamps
            // moved back.
            lateRunOffsetNs = lateRun == 0 ? candidate : std::min(lateRunOffsetNs, candidate);
            if (++lateRun >= kLateRunToJump) {
                offsetNs = lateRunOffsetNs;
                lateRun = 0;
                return true;
            }
            return false;
        }
        lateRun = 0;
        offsetNs = std::min(offsetNs, candidate);
        return false;
    }

    // What has been decoded reaches up to sourceEndNs (source time).
    void reached(std::int64_t sourceEndNs) { passEndNs = std::max(passEndNs, sourceEndNs); }

    // A file starts again: its next pass follows the end of this one.
    void looped() {
        offsetNs += passEndNs - sourceStartNs;
        passEndNs = sourceStartNs;
        nextSoundTs = AV_NOPTS_VALUE;
    }
};

// When the sound of a live source plays. The sound is placed by its own timestamps (source
// time): each callback carries the sound from the cursor up to the callback's device time less
// the sound's offset, so the sound keeps the pace of the clock whenever the callbacks come, and
// sound that reaches the queue in bursts plays evenly. The offset is how late the most delayed
// sound reaches the queue (device time of arrival less its timestamp), plus a margin for the
// jitter of arrival and decoding.
//
// The start: during the first second after the first sound, the offset keeps a generous room
// beyond the first chunk and grows with any chunk later than that; at its end it is set from the
// chunks of its last half only (what came in a rush
// at the very start, a backlog read while the stream was probed, is not the stream's steady
// interleave), skipping ahead over the sound it no longer needs. Afterwards a chunk that comes
// too late to play whole loses its start; when that happens again within kLateWindowNs, but not
// as part of the same hold-up (the backlog of a stream held up comes at once, within
// kLateRunNs and the hold-up's length) nor when the whole source was held up, the offset grows,
// which pauses the sound once by the growth. An offset that the chunks of two windows of kRecentNs
// in a row did not need (a stream held up once, whose backlog then came at once) comes down to what
// they needed, skipping that much sound once: a hold-up leaves no lasting delay. A chunk far
// outside what was seen since, and not where the chunk before it ended, means that the timestamps
// jumped: the caller re-aligns (reset, then this chunk starts afresh); one that goes on where the
// last ended was only held up. One owner, or a lock around every call.
class LiveSoundTimer {
public:
    // Kept beyond the most delayed chunk, for the jitter of arrival and decoding.
    static constexpr std::int64_t kMarginNs = 20'000'000;
    // The start, and the room it keeps beyond the first chunk.
    static constexpr std::int64_t kSettleNs = kNsPerSecond;
    static constexpr std::int64_t kStartMarginNs = 250'000'000;
    // A chunk this much later or earlier than any before it: the timestamps jumped.
    static constexpr std::int64_t kJumpNs = 300'000'000;

    // A chunk that begins this close to where the one before it ended goes on from it.
    static constexpr std::int64_t kContiguousNs = 20'000'000;
    // Two chunks too late to play whole within this long, at least kLateRunNs apart: the sound
    // comes later now.
    static constexpr std::int64_t kLateWindowNs = 10 * kNsPerSecond;
    static constexpr std::int64_t kLateRunNs = kNsPerSecond / 2;
    // The windows of arrival after which an offset no longer needed comes down, and by how much
    // it must exceed the need (less is not worth a skip in the sound).
    static constexpr std::int64_t kRecentNs = kNsPerSecond;
    static constexpr std::int64_t kShrinkSlackNs = 40'000'000;

    // Late: the first chunk of a hold-up too late to play whole; StillLate: another of the same.
    enum class Arrival { First, Kept, Late, StillLate, Grew, Shrank, Jumped };

    // A chunk whose first sample lies at timestampNs of the source's time, durationNs long,
    // reached the queue at nowNs of the device's. feedHeldUpNs: how long the whole source (its
    // pictures too) sent nothing, in a wait that ended shortly before (0: it did not, or nothing
    // is known of it).
    Arrival arrived(std::int64_t timestampNs, std::int64_t nowNs, std::int64_t durationNs = 0,
                    std::int64_t feedHeldUpNs = 0) {
        const std::int64_t delay = nowNs - timestampNs;
        const bool goesOn = endNs_ != INT64_MIN && std::abs(timestampNs - endNs_) <= kContiguousNs;
        endNs_ = timestampNs + durationNs;
        if (!started_) {
            started_ = true;
            ++starts_;
            firstNs_ = nowNs;
            latestNs_ = earliestNs_ = delay;
            // Room for what the start may still show, so that it does not pause the sound: at its
            // end the offset comes down to the measure, skipping what it no longer needs.
            offsetNs_ = delay + kStartMarginNs;
            // Playing on from now: the room before this chunk is silence.
            cursor_ = nsToSamples(timestampNs - kStartMarginNs);
            return Arrival::First;
        }
        if (!settled_) {
            // The range is still being learnt: no jump yet.
            latestNs_ = std::max(latestNs_, delay);
            earliestNs_ = std::min(earliestNs_, delay);
            offsetNs_ = std::max(offsetNs_, delay + kMarginNs);
            if (nowNs - firstNs_ >= kSettleNs / 2) {
                steadyLatestNs_ = std::max(steadyLatestNs_, delay);
                steadyEarliestNs_ = std::min(steadyEarliestNs_, delay);
            }
            return Arrival::Kept;
        }
        if (!goesOn && (delay > latestNs_ + kJumpNs || delay < earliestNs_ - kJumpNs)) {
            return Arrival::Jumped;
        }
        latestNs_ = std::max(latestNs_, delay);
        earliestNs_ = std::min(earliestNs_, delay);
        if (nowNs - windowStartNs_ >= kRecentNs) {
            const std::int64_t lastWindow = windowLatestNs_;
            windowStartNs_ = nowNs;
            windowLatestNs_ = delay;
            const std::int64_t need = std::max(lastWindow, previousWindowLatestNs_);
            previousWindowLatestNs_ = lastWindow;
            if (delay <= need && offsetNs_ - (need + kMarginNs) > kShrinkSlackNs) {
                cursor_ += nsToSamples(offsetNs_ - (need + kMarginNs));
                offsetNs_ = need + kMarginNs;
                latestNs_ = need;
                return Arrival::Shrank;
            }
        } else {
            windowLatestNs_ = std::max(windowLatestNs_, delay);
        }
        if (delay <= offsetNs_) {
            return Arrival::Kept;
        }
        // Too late to play whole: its start is lost. Once is a hiccup (a sender that loops, a
        // stream held up and its backlog); again a while later, the sound comes later now, and
        // waits longer. Not when the whole source sent nothing for about as long as the chunk
        // is late, though: it was held up as a whole (its pictures were as late), and a longer
        // wait would only add a pause to the hold-up's silence and keep the sound behind.
        const bool recent = lastLateNs_ != INT64_MIN && nowNs - lastLateNs_ < kLateWindowNs;
        const bool sameHoldUp = recent && nowNs - lateSinceNs_ < lateRunNs_;
        const bool heldUp = feedHeldUpNs > 0 && feedHeldUpNs + kMarginNs >= delay - offsetNs_;
        lastLateNs_ = nowNs;
        if (sameHoldUp) {
            // The sound is missing from where the hold-up began to where the clock is now.
            gapNs_ = nowNs - offsetNs_ - lateFromNs_;
            return Arrival::StillLate;
        }
        if (!recent || heldUp) {
            lateSinceNs_ = nowNs;
            // The backlog of a source held up takes a while of its own to come through.
            lateRunNs_ = kLateRunNs + (heldUp ? feedHeldUpNs : 0);
            lateFromNs_ = timestampNs;
            gapNs_ = delay - offsetNs_;
            return Arrival::Late;
        }
        lateSinceNs_ = nowNs;
        lateRunNs_ = kLateRunNs;
        gapNs_ = delay + kMarginNs - offsetNs_;
        offsetNs_ = delay + kMarginNs;
        return Arrival::Grew;
    }

    // Ends the start once its second has passed: true once, when it ends (the offset is
    // measured; the cursor has skipped what it no longer needs).
    bool settle(std::int64_t nowNs) {
        if (!started_ || settled_ || nowNs - firstNs_ < kSettleNs) {
            return false;
        }
        settled_ = true;
        if (steadyLatestNs_ != INT64_MIN) {
            const std::int64_t steady = steadyLatestNs_ + kMarginNs;
            if (steady < offsetNs_) {
                cursor_ += nsToSamples(offsetNs_ - steady);
                offsetNs_ = steady;
            }
            latestNs_ = steadyLatestNs_;
            earliestNs_ = steadyEarliestNs_;
        }
        windowStartNs_ = nowNs;
        windowLatestNs_ = previousWindowLatestNs_ = latestNs_;
        if (said_) {
            return false;
        }
        said_ = true;
        return true;
    }

    // Sample frames due for a callback at nowNs from cursor() on: 0 before the first sound, and
    // while a grown offset holds the sound back.
    std::int64_t due(std::int64_t nowNs) const {
        if (!started_) {
            return 0;
        }
        return std::max<std::int64_t>(0, nsToSamples(nowNs - offsetNs_) - cursor_);
    }

    bool started() const { return started_; }
    // How many times the sound has started (a first chunk after the start or a reset); a reader
    // that sees it change aligns its first read (alignTo).
    std::uint64_t starts() const { return starts_; }
    // The cursor for a read at nowNs of exactly frames, the first after the sound started: what
    // lies before the first chunk is silence, and the reads go on evenly from there.
    void alignTo(std::int64_t nowNs, std::int64_t frames) {
        cursor_ = nsToSamples(nowNs - offsetNs_) - frames;
    }
    // Sample frames of the source's time.
    std::int64_t cursor() const { return cursor_; }
    void setCursor(std::int64_t cursor) { cursor_ = cursor; }
    // Device time = source time + offset, for the sound.
    std::int64_t offsetNs() const { return offsetNs_; }
    // How late the most delayed sound has reached the queue (after the start: in its steady
    // part), and the least delayed.
    std::int64_t latestNs() const { return latestNs_; }
    // The silence the last Late, StillLate or Grew arrival leaves in the sound: the stretch from
    // where the hold-up began to where the clock had got when it came (the sound of the hold-up
    // is lost), or the pause by which the offset grew.
    std::int64_t gapNs() const { return gapNs_; }
    std::int64_t earliestNs() const { return earliestNs_; }
    // Measure again from the next chunk (the end of the start is said only once).
    void reset() {
        const bool said = said_;
        const std::uint64_t starts = starts_;
        *this = LiveSoundTimer();
        said_ = said;
        starts_ = starts;
    }

private:
    bool started_ = false;
    bool settled_ = false;
    bool said_ = false;
    std::int64_t firstNs_ = 0;
    std::int64_t offsetNs_ = 0;
    std::int64_t latestNs_ = 0;
    std::int64_t earliestNs_ = 0;
    // The most and the least delayed chunk of the start's last half.
    std::int64_t steadyLatestNs_ = INT64_MIN;
    std::int64_t steadyEarliestNs_ = INT64_MAX;
    std::int64_t cursor_ = 0;
    std::int64_t lastLateNs_ = INT64_MIN; // when the last chunk came too late to play whole
    std::int64_t lateSinceNs_ = 0;        // ... when the first of its hold-up came
    std::int64_t lateFromNs_ = 0;         // ... where that one began, source time
    std::int64_t lateRunNs_ = kLateRunNs; // ... and how long its late chunks are one hold-up
    std::int64_t endNs_ = INT64_MIN;      // where the last chunk ended, source time
    std::int64_t gapNs_ = 0;
    // After the start: when the current window of arrival began, the most delayed chunk in it
    // and in the window before.
    std::int64_t windowStartNs_ = 0;
    std::int64_t windowLatestNs_ = 0;
    std::int64_t previousWindowLatestNs_ = 0;
    std::uint64_t starts_ = 0;
};

} // namespace lumo::decklink
