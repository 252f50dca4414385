// Input and reader (the controlling thread while it probes, the reader thread while the streams
// run). One opened input of a media device: the demuxer (a file, a stream or a capture device
// through libavformat and libavdevice) with its video and audio stream chosen.
//
// Owned by one thread at a time: the controlling thread while it probes, the reader thread
// while the streams run.
#pragma once

#include "platform/decklink/SignalFormat.h"
#include "platform/decklink/media/MediaFFmpeg.h"
#include "platform/decklink/media/MediaSpec.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace lumo::decklink {

// Ends FFmpeg's blocking calls: when stop is set, when the process is asked to end, or when the
// monotonic clock passes the deadline (a stream that has gone quiet). Written by any thread,
// read by FFmpeg (and the pipe reader) on the thread that blocks.
struct MediaInterrupt {
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> deadlineNs{INT64_MAX}; // steady clock, nanoseconds
    // Set when a deadline ended a call, until the next open: a demuxer may hand out what it
    // still holds before the interrupted read's error reaches the caller.
    std::atomic<bool> expired{false};
    bool timedOut() const;
    // FFmpeg's interrupt callback: non-zero to end the call.
    static int callback(void* opaque);
};

class MediaPipe;

class MediaSource {
public:
    struct Opened {
        std::unique_ptr<MediaSource> source;
        std::string error; // FFmpeg's reason, when source is null
    };
    // Opens the input and reads what opening needs to know its streams (for a source that
    // looks live, low-delay demuxing: a short analysis). With wantVideo, an input without a
    // video stream is an error; with wantAudio, its best audio stream is used too. Options the
    // input does not take are reported in unusedOptions ("a, b"). A named pipe (FIFO) is read
    // without blocking, so that waiting for its writer ends with the interrupt like any read.
    static Opened open(const MediaInputSpec& spec, bool wantVideo, bool wantAudio,
                       MediaInterrupt& interrupt);

    ~MediaSource();
    MediaSource(const MediaSource&) = delete;
    MediaSource& operator=(const MediaSource&) = delete;

    AVFormatContext* context() const { return context_.get(); }
    AVStream* videoStream() const { return video_; }
    AVStream* audioStream() const { return audio_; }
    // A capture device (v4l2, alsa...): read without blocking (EAGAIN when nothing waits).
    bool isDevice() const { return device_; }
    // Files are seekable; streams and devices are not.
    bool seekable() const;
    // Live sources deliver frames as they arrive; others are paced on the mode's clock.
    bool looksLive() const { return device_ || !seekable(); }
    // The source time at which the input starts, in nanoseconds (0 when unknown).
    std::int64_t startNs() const;
    // The frame rate of the video stream (0/1 when unknown).
    AVRational frameRate() const;
    const std::string& unusedOptions() const { return unusedOptions_; }

    // av_read_frame; AVERROR(EAGAIN) from a device that has nothing yet.
    int read(AVPacket* packet);
    // Back to the start of a seekable input. False when it cannot seek.
    bool rewind();

private:
    MediaSource() = default;

    // Declared before the demuxer, which reads through it, so that it goes after it.
    std::unique_ptr<MediaPipe> pipe_;
    FormatContextPtr context_;
    AVStream* video_ = nullptr;
    AVStream* audio_ = nullptr;
    bool device_ = false;
    std::string unusedOptions_;
};

// True for a source that should be opened with low-delay settings: a capture device, a
// network stream protocol (udp, rtp, srt, rtmp, rtsp, tcp) or a named pipe.
bool looksLiveBeforeOpening(const MediaInputSpec& spec);

// True for a source that may not be there yet and come later: a stream (any URL), a capture
// device, a named pipe or a device node. Such a source that cannot be opened is an input
// without signal, tried again; anything else (a file) that cannot be opened never will be.
bool mayComeLater(const MediaInputSpec& spec);

} // namespace lumo::decklink
