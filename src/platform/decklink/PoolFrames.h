// What both devices hand to the capture callback: the video frame and the audio packet of one
// slot of an input's pool.
//
// Frames and packets belong to the pool: they live as long as it does, and their bytes are valid
// only during the callback that carries them. How AddRef and Release answer is each device's
// own, so they are left to the derived class.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"
#include "platform/decklink/QueryInterface.h"
#include "platform/decklink/SignalFormat.h"

#include <cstdint>

namespace lumo::decklink {

// GetBytes of a frame or a packet: bytes, or nothing and E_FAIL when fail is set.
inline HRESULT handOutBytes(void* bytes, bool fail, void** buffer) {
    if (buffer == nullptr) {
        return E_POINTER;
    }
    if (fail) {
        *buffer = nullptr;
        return E_FAIL;
    }
    *buffer = bytes;
    return S_OK;
}

// A frame of a pool slot: 8-bit YUV of the mode's size over bytes the slot owns.
class PoolVideoFrame : public IDeckLinkVideoInputFrame {
public:
    // failBytes: GetBytes fails (for tests of a card whose frames carry no bytes).
    PoolVideoFrame(std::uint8_t* bytes, const SignalFormat& format, bool failBytes)
        : bytes_(bytes)
        , format_(format)
        , width_(format.width)
        , height_(format.height)
        , failBytes_(failBytes) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return queryOwn<IUnknown>(this, iid, IID_IUnknown, object);
    }
    long GetWidth() override { return width_; }
    long GetHeight() override { return height_; }
    long GetRowBytes() override {
        return borrowedPlanes != nullptr ? borrowedPlanes->rowBytes[0] : width_ * 2;
    }
    BMDPixelFormat GetPixelFormat() override {
        return borrowedPlanes != nullptr ? borrowedPlanes->format : bmdFormat8BitYUV;
    }
    HRESULT GetBytes(void** buffer) override {
        std::uint8_t* bytes = borrowedBytes != nullptr ? borrowedBytes : bytes_;
        if (borrowedPlanes != nullptr) {
            bytes = const_cast<std::uint8_t*>(borrowedPlanes->planes[0]);
        }
        return handOutBytes(bytes, failBytes_, buffer);
    }
    BMDFrameFlags GetFlags() override { return flags; }
    HRESULT GetPlanes(FramePlanes* planes) override {
        if (borrowedPlanes == nullptr) {
            return IDeckLinkVideoInputFrame::GetPlanes(planes);
        }
        if (planes == nullptr) {
            return E_POINTER;
        }
        if (failBytes_) {
            return E_FAIL;
        }
        *planes = *borrowedPlanes;
        return S_OK;
    }
    // Frame k lies at k periods of the mode.
    HRESULT GetStreamTime(BMDTimeValue* frameTime, BMDTimeValue* frameDuration,
                          BMDTimeScale timeScale) override {
        return frameStreamTime(format_, frameIndex, timeScale, frameTime, frameDuration);
    }

    // The frame's number in the stream. Written by the thread that fills or queues the slot,
    // before the slot is queued; the delivery thread reads it after taking the slot from the
    // ring, whose mutex publishes it (with manual delivery, one thread fills and delivers).
    std::uint64_t frameIndex = 0;
    // bmdFrameHasNoInputSource for a black frame of an input without signal; written and
    // published as frameIndex is.
    BMDFrameFlags flags = bmdFrameFlagDefault;
    // Set when the picture lies elsewhere for this delivery (a decoded picture already in the
    // capture format, which the slot holds a reference to) instead of in the slot's own bytes:
    // no copy. Written and published as frameIndex is.
    std::uint8_t* borrowedBytes = nullptr;
    // Set when the picture lies elsewhere in a layout of its own for this delivery (a card's
    // buffer, a decoded picture's planes), which the GPU converts: no copy and no conversion
    // here. Published as frameIndex is; what it points to stays valid for the delivery.
    const FramePlanes* borrowedPlanes = nullptr;

protected:
    ~PoolVideoFrame() = default;

private:
    std::uint8_t* const bytes_;
    const SignalFormat format_;
    const long width_;
    const long height_;
    const bool failBytes_;
};

// The sound of a pool slot: 48 kHz, 16-bit, 2 channels over samples the slot owns.
class PoolAudioPacket : public IDeckLinkAudioInputPacket {
public:
    // failBytes: GetBytes fails.
    PoolAudioPacket(std::int16_t* samples, bool failBytes)
        : samples_(samples)
        , failBytes_(failBytes) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return queryOwn<IUnknown>(this, iid, IID_IUnknown, object);
    }
    long GetSampleFrameCount() override { return sampleFrames; }
    HRESULT GetBytes(void** buffer) override { return handOutBytes(samples_, failBytes_, buffer); }

    // Written by the thread that fills the slot, before the slot is queued (published as
    // frameIndex is).
    long sampleFrames = 0;

protected:
    ~PoolAudioPacket() = default;

private:
    std::int16_t* const samples_;
    const bool failBytes_;
};

} // namespace lumo::decklink
