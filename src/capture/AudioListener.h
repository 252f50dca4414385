#pragma once

#include <cstdint>

namespace lumo {

// Receives each delivered audio packet on the capture thread: sampleFrameCount frames of
// interleaved signed 16-bit little-endian stereo (left, right). The samples are valid only
// during the call, and the listener may modify them in place.
class AudioListener {
public:
    virtual void onAudio(std::int32_t sampleFrameCount, void* samples) = 0;

protected:
    // Listeners are owned elsewhere and never deleted through this interface.
    ~AudioListener() = default;
};

} // namespace lumo
