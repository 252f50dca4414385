#pragma once

#include "platform/decklink/DeckLinkAPI.h"

namespace lumo {

// Receives each delivered video frame on the capture thread: the mode's frameWidth x
// frameHeight picture in the layout it arrived in (frame.format, one of those of
// decklink/PixelLayout.h, with its colour), plane by plane, each row frame.rowBytes[p] bytes
// after the one before. The planes are valid only during the call: a listener that needs the
// picture later copies it.
class FrameListener {
public:
    virtual void onFrame(const decklink::FramePlanes& frame) = 0;

protected:
    // Listeners are owned elsewhere and never deleted through this interface.
    ~FrameListener() = default;
};

} // namespace lumo
