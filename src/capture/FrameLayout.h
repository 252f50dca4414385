// The layout a captured frame's bytes are in and what its colours mean, as the capture source
// hands frames to its listeners (FrameListener) and the presenter keeps them with each frame it
// hands over; the layouts' plane shapes are decklink::PixelLayout's.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"
#include "platform/decklink/PixelLayout.h"

namespace lumo {

struct FrameLayout {
    decklink::BMDPixelFormat format = decklink::bmdFormat8BitYUV;
    decklink::FrameColour colour;
};

} // namespace lumo
