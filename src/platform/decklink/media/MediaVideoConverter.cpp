// Decoding and conversion: the picture converter (decoder thread).
#include "platform/decklink/media/MediaVideoConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace lumo::decklink {
namespace {

// At the same size only the chroma changes (4:2:0 rows repeated to 4:2:2, a copy for 4:2:2):
// swscale's unscaled path does that in a fraction of a millisecond for 1080p, where its
// filtering paths take 5 to 12 ms. A picture of another size is scaled bilinearly.
int scaleFlags(int sourceWidth, int sourceHeight, int width, int height) {
    return sourceWidth == width && sourceHeight == height ? SWS_FAST_BILINEAR : SWS_BILINEAR;
}

// The YUVJ formats carry full range in the format itself, whatever color_range says. For other
// formats only an explicit JPEG tag counts, so an unspecified range is taken as limited.
bool isFullRange(const AVFrame& frame) {
    switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return frame.color_range == AVCOL_RANGE_JPEG;
    }
}

// The swscale matrix of a YUV picture.
int matrixOf(int colorspace, int height) {
    switch (colorspace) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return SWS_CS_ITU601;
    case AVCOL_SPC_FCC:
        return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
        return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    default:
        return height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

// An unknown format has no descriptor and counts as not RGB.
bool isRgb(int format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

} // namespace

MediaVideoConverter::MediaVideoConverter(int width, int height)
    : width_(width)
    , height_(height) {}

MediaVideoConverter::~MediaVideoConverter() {
    release();
}

// Freeing a null context does nothing, so this works on a half-built or empty converter. Resetting
// the pointers and the key makes the next prepare() build anew.
void MediaVideoConverter::release() {
    sws_freeContext(direct_);
    sws_freeContext(fromRgb_);
    direct_ = nullptr;
    fromRgb_ = nullptr;
    key_ = Key{};
}

bool MediaVideoConverter::isCaptureFormat(int pixelFormat, int width, int height, int outWidth,
                                          int outHeight) {
    return pixelFormat == AV_PIX_FMT_UYVY422 && width == outWidth && height == outHeight;
}

// Keeps the contexts for as long as pictures share one key and rebuilds them when any part of it
// changes. After a failure the key stays at its default, so the next picture tries again.
bool MediaVideoConverter::prepare(const Key& key) {
    if (key == key_ && direct_ != nullptr) {
        return true;
    }
    release();
    const auto source = static_cast<AVPixelFormat>(key.format);
    const bool rgbSource = isRgb(key.format);
    const int matrix = matrixOf(key.colorspace, key.height);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // An RGB source never takes the detour, whatever matrix its colorspace suggests, because it
    // has no YUV matrix to undo.
    throughRgb_ = !rgbSource && matrix != SWS_CS_ITU709;
    const int flags = scaleFlags(key.width, key.height, width_, height_);
    if (throughRgb_) {
        // This first step does any scaling; the second one runs at the output size on both sides.
        direct_ = sws_getContext(key.width, key.height, source, width_, height_, AV_PIX_FMT_RGB24,
                                 flags, nullptr, nullptr, nullptr);
        fromRgb_ = sws_getContext(width_, height_, AV_PIX_FMT_RGB24, width_, height_,
                                  AV_PIX_FMT_UYVY422, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        // One of the two may exist; release() frees it so that no half pair is left behind.
        if (direct_ == nullptr || fromRgb_ == nullptr) {
            release();
            return false;
        }
        const int* table = sws_getCoefficients(matrix);
        // Decodes with the source's own matrix and range into full-range RGB. The last three
        // arguments are neutral: brightness 0, contrast and saturation 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(direct_, table, key.range, table, 1, 0, 1 << 16, 1 << 16);
        sws_setColorspaceDetails(fromRgb_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        // swscale's vector code reads up to 16 bytes past the end of a row of its input.
        rgbStride_ = (width_ * 3 + 63) / 64 * 64;
        // Rows are rounded up to 64 bytes: a width of 720 needs 2160 and gets 2176. At 1920 the
        // 5760 bytes are already a multiple, so a read past a row lands in the next one, and the
        // extra 64 bytes serve the last row.
        rgb_.resize(static_cast<std::size_t>(rgbStride_) * static_cast<std::size_t>(height_) + 64);
    } else {
        direct_ = sws_getContext(key.width, key.height, source, width_, height_, AV_PIX_FMT_UYVY422,
                                 flags, nullptr, nullptr, nullptr);
        if (direct_ == nullptr) {
            return false;
        }
        // RGB input is declared full range whatever the frame's tag says; the output is limited
        // range.
        sws_setColorspaceDetails(direct_, bt709, rgbSource ? 1 : key.range, bt709, 0, 0, 1 << 16,
                                 1 << 16);
    }
    // Stored last, so that a key only ever describes contexts that were built completely.
    key_ = key;
    return true;
}

bool MediaVideoConverter::convert(const AVFrame& frame, std::uint8_t* out) {
    const int outStride = width_ * 2;
    if (isCaptureFormat(frame.format, frame.width, frame.height, width_, height_)) {
        // Copied row by row because the frame's linesize may be larger than the packed output row,
        // or negative for a picture stored bottom-up.
        for (int row = 0; row < height_; ++row) {
            std::memcpy(out + static_cast<std::size_t>(row) * outStride,
                        frame.data[0] + static_cast<std::ptrdiff_t>(row) * frame.linesize[0],
                        static_cast<std::size_t>(outStride));
        }
        return true;
    }
    const Key key{frame.width, frame.height, frame.format, frame.colorspace,
                  isFullRange(frame) ? 1 : 0};
    if (frame.width <= 0 || frame.height <= 0 || !prepare(key)) {
        return false;
    }
    std::uint8_t* const outPlanes[4] = {out, nullptr, nullptr, nullptr};
    const int outStrides[4] = {outStride, 0, 0, 0};
    if (!throughRgb_) {
        // sws_scale returns the number of rows it wrote, so anything but the full height is a
        // failure.
        return sws_scale(direct_, frame.data, frame.linesize, 0, frame.height, outPlanes,
                         outStrides) == height_;
    }
    std::uint8_t* const rgbPlanes[4] = {rgb_.data(), nullptr, nullptr, nullptr};
    const int rgbStrides[4] = {rgbStride_, 0, 0, 0};
    // This step writes only the intermediate picture, so a failure here leaves out as it was.
    if (sws_scale(direct_, frame.data, frame.linesize, 0, frame.height, rgbPlanes, rgbStrides) !=
        height_) {
        return false;
    }
    return sws_scale(fromRgb_, rgbPlanes, rgbStrides, 0, height_, outPlanes, outStrides) == height_;
}

} // namespace lumo::decklink
