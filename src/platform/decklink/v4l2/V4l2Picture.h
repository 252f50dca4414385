// A V4L2 buffer turned into the capture format (UYVY at the mode's size, BT.709 limited
// range), on the V4L2 device's capture thread. UYVY at the mode's size needs nothing (the
// caller delivers the buffer itself); YUYV at that size has its byte pairs swapped; the other
// uncompressed formats are described to libswscale in place, without a copy, and converted
// into the pool frame; MJPEG is decoded by libjpeg-turbo into planes (twice as fast as FFmpeg's
// decoder here: bench/mjpeg_decode_bench) and the planes converted likewise.
//
// A buffer shorter than its format needs (a frame the card cut short) is refused rather than
// read past its end.
#pragma once

#include "platform/decklink/media/MediaFFmpeg.h"
#include "platform/decklink/media/MediaVideoConverter.h"
#include "platform/decklink/v4l2/V4l2Formats.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumo::decklink {

// A JPEG's planes (BT.601, full range: the JPEG standard's YCbCr) of width x height, 4:2:2 or,
// with halfHeightChroma, 4:2:0 (each chroma row serving two picture rows), into UYVY BT.709
// limited range of the same size. One fixed-point 3x3 matrix in YCbCr, the composition of the
// two conversions through RGB (without its clipping of colours outside the RGB cube): a fifth
// of the time of libswscale's way through RGB, within a code value or two of it for every
// colour inside the cube.
void jpegPlanesToUyvy(const std::uint8_t* luma, int lumaStride, const std::uint8_t* cb,
                      const std::uint8_t* cr, int chromaStride, int width, int height,
                      bool halfHeightChroma, std::uint8_t* out);

class V4l2Picture {
public:
    V4l2Picture(int outWidth, int outHeight);

    // Prepares for buffers of this format and layout; false (error) when it cannot be read.
    bool prepare(const V4l2Choice& format, std::uint32_t bytesPerLine, std::string& error);
    // Whether the buffers are the capture format already.
    bool passesAsIs() const { return asIs_; }
    // The buffer's bytes converted into out (outWidth x outHeight x 2 bytes). False (error)
    // for a buffer that is too short or a picture that does not decode.
    bool convert(const std::uint8_t* bytes, std::size_t bytesUsed, std::uint8_t* out,
                 std::string& error);

private:
    const int outWidth_;
    const int outHeight_;
    V4l2Choice format_;
    std::uint32_t bytesPerLine_ = 0;
    bool asIs_ = false;
    bool swapPairs_ = false; // YUYV at the mode's size: its byte pairs swapped into UYVY
    void swapBytePairs(const std::uint8_t* bytes, std::uint8_t* out) const;
    std::size_t needed_ = 0;                    // bytes an uncompressed picture takes
    std::array<std::size_t, 4> planeOffsets_{}; // where each plane starts in the buffer
    MediaVideoConverter converter_;
    FramePtr frame_; // describes the buffer, or the decoded picture's planes
    // MJPEG only: libjpeg-turbo's decompressor and the planes it decodes into (sized for the
    // format's picture at 4:4:4, so that no frame allocates).
    void* jpeg_ = nullptr;
    std::vector<std::uint8_t> planes_;
    bool decodeJpeg(const std::uint8_t* bytes, std::size_t bytesUsed, std::string& error);

public:
    ~V4l2Picture();
    V4l2Picture(const V4l2Picture&) = delete;
    V4l2Picture& operator=(const V4l2Picture&) = delete;
};

} // namespace lumo::decklink
