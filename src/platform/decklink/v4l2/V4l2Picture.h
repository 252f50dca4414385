// A V4L2 buffer made ready for delivery on the V4L2 device's capture thread. UYVY at the mode's
// size needs nothing (the caller delivers the buffer itself). At the mode's size the other
// layouts the GPU converts (YUYV, NV12, P010, 4:2:2 and 4:2:0 planar) are handed over as they
// lie in the buffer, described plane by plane with the colours the driver states (take); so
// are MJPEG's pictures once libjpeg-turbo has decoded them into 4:2:2 or 4:2:0 planes (twice as
// fast as FFmpeg's decoder here: bench/mjpeg_decode_bench), BT.601 full range as JPEG's are.
// Only what the GPU does not read (another size than the mode's, a 4:4:4 JPEG) is converted on
// the CPU into the capture format (UYVY, BT.709 limited range): YUYV by swapping its byte
// pairs, a JPEG's planes by one matrix, the rest by libswscale, described to it in place.
//
// A buffer shorter than its format needs (a frame the card cut short) is refused rather than
// read past its end.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"
#include "platform/decklink/media/MediaFFmpeg.h"
#include "platform/decklink/media/MediaVideoConverter.h"
#include "platform/decklink/v4l2/V4l2Formats.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumo::decklink {

// What a V4L2 driver states of a format's colours (its v4l2_pix_format fields).
struct V4l2Colours {
    std::uint32_t colorspace = 0;
    std::uint32_t ycbcrEncoding = 0;
    std::uint32_t quantization = 0;
    std::uint32_t transfer = 0;
};

// The colours a frame of that many lines has when the driver states those: the matrix it
// names (else BT.709 from 720 lines, BT.601 below, as for unstated sources), the range it
// names (else limited, full for the JPEG colorspace), PQ for SMPTE 2084's transfer.
FrameColour v4l2FrameColour(const V4l2Colours& colours, int lines);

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

    // Prepares for buffers of this format and layout, in the colours the driver states (its
    // V4L2 colorspace, encoding, quantization and transfer; 0 for defaults); false (error) when
    // it cannot be read.
    bool prepare(const V4l2Choice& format, std::uint32_t bytesPerLine, std::string& error,
                 const V4l2Colours& colours = {});
    // Whether the buffers are the capture format already.
    bool passesAsIs() const { return asIs_; }
    // The buffer's bytes converted into out (outWidth x outHeight x 2 bytes). False (error)
    // for a buffer that is too short or a picture that does not decode.
    bool convert(const std::uint8_t* bytes, std::size_t bytesUsed, std::uint8_t* out,
                 std::string& error);
    // The buffer ready for delivery: its planes described in `planes` (in the buffer, or the
    // decoded JPEG's, valid until the next call; nothing is copied), or converted into out as
    // convert does when the GPU does not read its layout, or failed (error) as convert fails.
    enum class Taken { planes, converted, failed };
    Taken take(const std::uint8_t* bytes, std::size_t bytesUsed, std::uint8_t* out,
               FramePlanes& planes, std::string& error);

private:
    const int outWidth_;
    const int outHeight_;
    V4l2Choice format_;
    std::uint32_t bytesPerLine_ = 0;
    bool asIs_ = false;
    bool swapPairs_ = false; // YUYV at the mode's size: its byte pairs swapped into UYVY
    // The layout an uncompressed buffer is handed over in (0: converted instead), its colours.
    BMDPixelFormat planesFormat_ = 0;
    FrameColour colour_;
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
