#pragma once

namespace lumo {

// Receives each delivered video frame on the capture thread. `frame` points to frameHeight rows
// of frameWidth * 2 bytes of UYVY (U0 Y0 V0 Y1 per pixel pair), row after row, and is valid
// only during the call: a listener that needs the picture later copies it.
class FrameListener {
public:
    virtual void onFrame(const void* frame) = 0;

protected:
    // Listeners are owned elsewhere and never deleted through this interface.
    ~FrameListener() = default;
};

} // namespace lumo
