// Lumo's sound output: one device mixing push streams. The owner pushes interleaved sample
// frames into a stream; the stream plays them in order, falls silent when it runs dry and plays
// again when data comes. Every stream plays at the device rate; all streams share one volume.
//
// Threads: data is pushed and levels are read on the capture thread while the volume is set on
// the main thread and the device consumes on its own thread. Every call here is safe from any
// thread, and no call blocks on the device's consumption.
#pragma once

#include <cstdint>

namespace lumo::audio_out {

using StreamHandle = std::uint32_t; // 0 is never a stream

enum class SampleType {
    int16,   // signed 16-bit, native (little-endian) order
    float32, // 32-bit float, -1..1
};

// Error codes of the last failed call on the calling thread.
enum ErrorCode : int {
    kOk = 0,
    kErrorMem = 1,       // out of memory
    kErrorHandle = 5,    // not a stream of this output
    kErrorIllParam = 20, // an illegal parameter (e.g. a length that is not whole sample frames)
    kErrorNotAvail = 37, // no room (the SDL output never says it: it discards the oldest)
    kErrorEnded = 45,    // the stream has ended
    kErrorInit = 8,      // the output is not initialised
    kErrorAlready = 14,  // the output is already initialised
    kErrorDevice = 23,   // no output device could be opened
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Opens the default output at this rate. False on failure.
    virtual bool initialize(int rate) = 0;
    // A push stream of `channels` interleaved channels at `rate`; 0 on failure. Four channels
    // are front left, front right, rear left, rear right; six are front left, front right,
    // centre, LFE, rear left, rear right.
    virtual StreamHandle createStream(int rate, int channels, SampleType type) = 0;
    // Starts (restart: from an empty queue) a stream. False on failure.
    virtual bool play(StreamHandle stream, bool restart) = 0;
    // Bytes queued for playback on the stream, in its own format, including data just pushed,
    // less what the device has played of them up to now; -1 on failure.
    virtual std::int64_t bufferedBytes(StreamHandle stream) = 0;
    // Queues `length` bytes behind what is queued. Returns the bytes now queued, or -1 on
    // failure with lastError() telling why. An output may bound its queue, discarding its
    // oldest sound to make room rather than failing.
    virtual std::int64_t push(StreamHandle stream, const void* data, std::uint32_t length) = 0;
    virtual int lastError() const = 0;
    // Volume of all streams, 0 (silent) to 10000 (full).
    virtual void setStreamVolume(int volume) = 0;
    // Stops the device and frees every stream.
    virtual void release() = 0;
};

} // namespace lumo::audio_out
