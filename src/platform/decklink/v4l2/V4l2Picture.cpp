/*
 * Turns captured V4L2 frames into pictures of one fixed output size, in one of two ways. Either
 * the frame is converted on the CPU into the caller's buffer, or it is described as planes for the
 * GPU without a copy. prepare has to run first and again for each new format: it works out the
 * plane layout, the bytes a frame needs and which shortcut applies. take and convert then use that
 * for every frame. MJPEG is decompressed into a buffer of the object's own, and frame_ describes
 * the source picture in both cases.
 */
#include "platform/decklink/v4l2/V4l2Picture.h"

#include "base/stuff.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <linux/videodev2.h>
#include <turbojpeg.h>

namespace lumo::decklink {
namespace {

// FFmpeg's form of an uncompressed V4L2 format, AV_PIX_FMT_NONE for the others.
AVPixelFormat ffmpegFormat(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
    case V4L2_PIX_FMT_UYVY:
        return AV_PIX_FMT_UYVY422;
    case V4L2_PIX_FMT_YUYV:
        return AV_PIX_FMT_YUYV422;
    case V4L2_PIX_FMT_NV12:
        return AV_PIX_FMT_NV12;
    case V4L2_PIX_FMT_YUV420:
        return AV_PIX_FMT_YUV420P;
    case V4L2_PIX_FMT_YUV422P:
        return AV_PIX_FMT_YUV422P;
    case V4L2_PIX_FMT_P010:
        return AV_PIX_FMT_P010LE;
    // av_pix_fmt_desc_get has no descriptor for AV_PIX_FMT_NONE, and that is how prepare
    // recognises a format it must refuse.
    default:
        return AV_PIX_FMT_NONE;
    }
}

// The matrix from a JPEG's YCbCr to BT.709 limited range, in units of 1/65536: BT.601's
// full-range YCbCr to RGB, then RGB to BT.709's YCbCr scaled to 219 and 224 steps. Luma's
// weight is the same in R, G and B, so the chroma of the result does not depend on it.
struct JpegMatrix {
    int yFromY, yFromCb, yFromCr; // Y' - 16
    int cbFromCb, cbFromCr;       // Cb' - 128
    int crFromCb, crFromCr;       // Cr' - 128
};

// Evaluated at compile time, so the floating-point work costs nothing per frame; the loop over the
// pixels sees integers only.
constexpr JpegMatrix jpegMatrix() {
    // BT.601 (full range): R = Y + 1.402 Cr, G = Y - 0.344136 Cb - 0.714136 Cr, B = Y + 1.772 Cb
    // (Cb and Cr centred on 0); BT.709: Y = 0.2126 R + 0.7152 G + 0.0722 B,
    // Cb = (B - Y) / 1.8556, Cr = (R - Y) / 1.5748.
    constexpr double kr = 0.2126, kg = 0.7152, kb = 0.0722;
    constexpr double rCr = 1.402, gCb = -0.344136, gCr = -0.714136, bCb = 1.772;
    // About -0.118 for Cb and -0.213 for Cr: a unit of BT.601 chroma shifts the BT.709 luma, which
    // is why luma cannot simply be copied.
    constexpr double yCb = kg * gCb + kb * bCb; // the 709 luma of a unit of Cb
    constexpr double yCr = kr * rCr + kg * gCr; // ... and of Cr
    constexpr double luma = 219.0 / 255.0, chroma = 224.0 / 255.0, one = 65536.0;
    // A cast to int cuts towards zero, so half is added away from zero first: -2.7 becomes -3.2
    // and then -3.
    const auto fixed = [](double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); };
    // The order is that of JpegMatrix. The luma weight is 219/255 x 65536, rounded to 56284. B has
    // no Cr part and R has no Cb part, so the two cross terms hold only the negated luma share.
    return {fixed(luma * one),
            fixed(luma * yCb * one),
            fixed(luma * yCr * one),
            fixed(chroma * (bCb - yCb) / 1.8556 * one),
            fixed(chroma * (-yCr) / 1.8556 * one),
            fixed(chroma * (-yCb) / 1.5748 * one),
            fixed(chroma * (rCr - yCr) / 1.5748 * one)};
}

// Some JPEG colours land outside a byte after the matrix. The cast alone would wrap 256 round to
// 0, turning a bright spot dark.
inline std::uint8_t clampByte(int value) {
    return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// The layout the GPU converts a V4L2 format in, 0 for one it does not.
BMDPixelFormat gpuFormat(std::uint32_t pixelFormat) {
    // Zero doubles as the mark for no GPU layout: prepare stores the result in planesFormat_, and
    // take goes to the CPU when it finds zero there.
    switch (pixelFormat) {
    case V4L2_PIX_FMT_UYVY:
        return bmdFormat8BitYUV;
    case V4L2_PIX_FMT_YUYV:
        return bmdFormat8BitYUYV;
    case V4L2_PIX_FMT_NV12:
        return bmdFormatNV12;
    case V4L2_PIX_FMT_P010:
        return bmdFormatP010;
    case V4L2_PIX_FMT_YUV420:
        return bmdFormatI420;
    case V4L2_PIX_FMT_YUV422P:
        return bmdFormatI422;
    default:
        return 0;
    }
}

} // namespace

// Settles the matrix in three steps: the encoding if the driver names one, else the encoding its
// colour space implies, else a guess from the number of lines.
FrameColour v4l2FrameColour(const V4l2Colours& colours, int lines) {
    FrameColour colour;
    std::uint32_t encoding = colours.ycbcrEncoding;
    if (encoding == V4L2_YCBCR_ENC_DEFAULT) {
        switch (colours.colorspace) {
        case V4L2_COLORSPACE_REC709:
            encoding = V4L2_YCBCR_ENC_709;
            break;
        case V4L2_COLORSPACE_BT2020:
            encoding = V4L2_YCBCR_ENC_BT2020;
            break;
        case V4L2_COLORSPACE_SMPTE170M:
        case V4L2_COLORSPACE_470_SYSTEM_BG:
        case V4L2_COLORSPACE_JPEG:
            encoding = V4L2_YCBCR_ENC_601;
            break;
        default:
            break; // unstated (V4L2's default and sRGB's are what drivers say by habit)
        }
    }
    // The XV variants extend the range of colours but use the same matrix as their plain forms.
    if (encoding == V4L2_YCBCR_ENC_601 || encoding == V4L2_YCBCR_ENC_XV601) {
        colour.matrix = ColourMatrix::bt601;
    } else if (encoding == V4L2_YCBCR_ENC_709 || encoding == V4L2_YCBCR_ENC_XV709) {
        colour.matrix = ColourMatrix::bt709;
    } else if (encoding == V4L2_YCBCR_ENC_BT2020) {
        colour.matrix = ColourMatrix::bt2020;
    } else {
        // The usual convention for unmarked video: 1080 or 720 lines are taken as BT.709, 576 or
        // 480 as BT.601.
        colour.matrix = lines >= 720 ? ColourMatrix::bt709 : ColourMatrix::bt601;
    }
    // An unstated range counts as limited, except with the JPEG colour space, whose default is
    // full range. A range the driver states outright wins over both.
    colour.fullRange = colours.quantization == V4L2_QUANTIZATION_FULL_RANGE ||
                       (colours.quantization == V4L2_QUANTIZATION_DEFAULT &&
                        colours.colorspace == V4L2_COLORSPACE_JPEG);
    colour.transfer =
        colours.transfer == V4L2_XFER_FUNC_SMPTE2084 ? ColourTransfer::pq : ColourTransfer::sdr;
    return colour;
}

// Writes packed UYVY with lines of width x 2 bytes. Pixels are handled in pairs that share one Cb
// and one Cr, so the width has to be even for the last column to be written.
void jpegPlanesToUyvy(const std::uint8_t* luma, int lumaStride, const std::uint8_t* cb,
                      const std::uint8_t* cr, int chromaStride, int width, int height,
                      bool halfHeightChroma, std::uint8_t* out) {
    constexpr JpegMatrix m = jpegMatrix();
    constexpr int kHalf = 1 << 15; // rounding
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* y = luma + static_cast<std::ptrdiff_t>(row) * lumaStride;
        // With 4:2:0 two picture lines share a chroma line: rows 0 and 1 read chroma row 0, rows 2
        // and 3 read row 1.
        const int chromaRow = halfHeightChroma ? row / 2 : row;
        const std::uint8_t* u = cb + static_cast<std::ptrdiff_t>(chromaRow) * chromaStride;
        const std::uint8_t* v = cr + static_cast<std::ptrdiff_t>(chromaRow) * chromaStride;
        std::uint8_t* to = out + static_cast<std::ptrdiff_t>(row) * width * 2;
        for (int pair = 0; pair < width / 2; ++pair) {
            const int c = u[pair] - 128;
            const int r = v[pair] - 128;
            // Both pixels of the pair share this sum, which already holds the black level of 16
            // and the rounding half. Luma 0 with neutral chroma comes out as 16, and luma 255 as
            // 235.
            const int fromChroma = m.yFromCb * c + m.yFromCr * r + (16 << 16) + kHalf;
            // The 128 is added after the shift, since the matrix works on chroma centred on zero.
            // Neutral input of 128 gives 0 here and so stays 128.
            to[0] = clampByte(((m.cbFromCb * c + m.cbFromCr * r + kHalf) >> 16) + 128);
            to[1] = clampByte((m.yFromY * y[2 * pair] + fromChroma) >> 16);
            to[2] = clampByte(((m.crFromCb * c + m.crFromCr * r + kHalf) >> 16) + 128);
            to[3] = clampByte((m.yFromY * y[2 * pair + 1] + fromChroma) >> 16);
            to += 4;
        }
    }
}

// Works in whole words of eight bytes, which is four pixels. prepare allows it only when the width
// divides by four, so no word crosses a line's end; a 1920-pixel line is exactly 480 words.
void V4l2Picture::swapBytePairs(const std::uint8_t* bytes, std::uint8_t* out) const {
    // YUYV and UYVY hold the same samples with each byte pair swapped (Y0 U Y1 V against
    // U Y0 V Y1): eight bytes at a time, as libswscale has no direct way between the two and
    // goes through planes, at several times the cost.
    constexpr std::uint64_t kLow = 0x00FF00FF00FF00FFull;
    const std::size_t line = static_cast<std::size_t>(outWidth_) * 2;
    for (int row = 0; row < outHeight_; ++row) {
        // The source steps by the driver's line length, which may include padding, while the
        // output lines are packed.
        const std::uint8_t* from = bytes + static_cast<std::size_t>(row) * bytesPerLine_;
        std::uint8_t* to = out + static_cast<std::size_t>(row) * line;
        for (std::size_t i = 0; i < line; i += 8) {
            std::uint64_t word = 0;
            // memcpy, because neither buffer is promised to be aligned for a 64-bit access.
            std::memcpy(&word, from + i, 8);
            word = ((word & kLow) << 8) | ((word >> 8) & kLow);
            std::memcpy(to + i, &word, 8);
        }
    }
}

// Unpacks one JPEG into planes_ and points frame_ at the result. The picture stays valid until the
// next decode or prepare, which reuse the same memory.
bool V4l2Picture::decodeJpeg(const std::uint8_t* bytes, std::size_t bytesUsed, std::string& error) {
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    // The header is read before any pixel, because it decides the layout and lets a frame of the
    // wrong size be turned away before it is written to memory. An empty frame never reaches the
    // library.
    if (bytesUsed == 0 || tjDecompressHeader3(jpeg_, bytes, static_cast<unsigned long>(bytesUsed),
                                              &width, &height, &subsampling, &colorspace) != 0) {
        error = bytesUsed == 0
                    ? "an empty MJPEG frame"
                    : std::string("an MJPEG frame that does not decode: ") + tjGetErrorStr2(jpeg_);
        return false;
    }
    // The JPEG's own chroma layout, as FFmpeg names it (full range, as JPEG's are).
    AVPixelFormat pixel = AV_PIX_FMT_NONE;
    switch (subsampling) {
    case TJSAMP_422:
        pixel = AV_PIX_FMT_YUVJ422P;
        break;
    case TJSAMP_420:
        pixel = AV_PIX_FMT_YUVJ420P;
        break;
    case TJSAMP_444:
        pixel = AV_PIX_FMT_YUVJ444P;
        break;
    default:
        break;
    }
    // planes_ was sized from the prepared format, so a JPEG of any other size is refused here and
    // cannot run past its end.
    if (pixel == AV_PIX_FMT_NONE || width != format_.width || height != format_.height ||
        colorspace != TJCS_YCbCr) {
        error = formatString("an MJPEG frame of %dx%d in a layout this device does not read", width,
                             height);
        return false;
    }
    // The planes lie back to back. A 1920x1080 frame in 4:2:2 has 2073600 bytes of luma, then Cb
    // and Cr of 960 x 1080 = 1036800 bytes each.
    const int chromaWidth = subsampling == TJSAMP_444 ? width : width / 2;
    const int chromaHeight = subsampling == TJSAMP_420 ? height / 2 : height;
    std::uint8_t* const luma = planes_.data();
    std::uint8_t* const cb = luma + static_cast<std::size_t>(width) * height;
    std::uint8_t* const cr = cb + static_cast<std::size_t>(chromaWidth) * chromaHeight;
    unsigned char* planes[3] = {luma, cb, cr};
    int strides[3] = {width, chromaWidth, chromaWidth};
    if (tjDecompressToYUVPlanes(jpeg_, bytes, static_cast<unsigned long>(bytesUsed), planes, width,
                                strides, height, 0) != 0 &&
        tjGetErrorCode(jpeg_) == TJERR_FATAL) {
        error = std::string("an MJPEG frame that does not decode: ") + tjGetErrorStr2(jpeg_);
        return false;
    }
    // (A warning, such as a frame cut short at its end, still leaves a whole picture.)
    frame_->format = pixel;
    frame_->width = width;
    frame_->height = height;
    frame_->colorspace = AVCOL_SPC_BT470BG; // JPEG's matrix
    frame_->color_range = AVCOL_RANGE_JPEG;
    // frame_ borrows these pointers and owns none of the memory, so unreferencing it frees nothing
    // of planes_.
    for (int p = 0; p < 3; ++p) {
        frame_->data[p] = planes[p];
        frame_->linesize[p] = strides[p];
    }
    return true;
}

V4l2Picture::V4l2Picture(int outWidth, int outHeight)
    : outWidth_(outWidth)
    , outHeight_(outHeight)
    , converter_(outWidth, outHeight)
    , frame_(av_frame_alloc()) {}

// The decompressor is a plain C handle that has to be released by hand. It is null unless a
// compressed format was prepared.
V4l2Picture::~V4l2Picture() {
    if (jpeg_ != nullptr) {
        tjDestroy(jpeg_);
    }
}

// Resets the state of the previous format, then takes one of two branches. MJPEG needs only a
// decompressor and room for the planes; a raw format gets its strides, offsets and minimum frame
// size worked out here, once, so the work per frame stays small. After false the object is not
// ready for frames.
bool V4l2Picture::prepare(const V4l2Choice& format, std::uint32_t bytesPerLine, std::string& error,
                          const V4l2Colours& colours) {
    format_ = format;
    bytesPerLine_ = bytesPerLine;
    // Cleared before anything can fail, so a GPU layout chosen for the previous format cannot
    // outlive it.
    planesFormat_ = 0;
    colour_ = v4l2FrameColour(colours, format.height);
    // This also sets the line sizes back to zero. The loops in take and convert stop at the first
    // plane with a zero line size, so one left from a format with more planes would make them go
    // on too far.
    av_frame_unref(frame_.get());
    const std::size_t rows = static_cast<std::size_t>(format.height);
    if (isCompressedV4l2Format(format.pixelFormat)) {
        asIs_ = false;
        swapPairs_ = false;
        // A compressed frame has no fixed length, so there is no minimum to check.
        needed_ = 0;
        // The decompressor is made on first need and kept for later formats.
        if (jpeg_ == nullptr && (jpeg_ = tjInitDecompress()) == nullptr) {
            error = "libjpeg-turbo's decompressor cannot be made";
            return false;
        }
        // Three bytes a pixel is the 4:4:4 case, the largest layout decodeJpeg accepts; 4:2:2 and
        // 4:2:0 fill only part of it.
        planes_.resize(static_cast<std::size_t>(format.width) * rows * 3);
        return true;
    }
    const AVPixelFormat pixel = ffmpegFormat(format.pixelFormat);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(pixel);
    if (descriptor == nullptr) {
        error = "the pixel format " + fourccText(format.pixelFormat) + " is not read";
        return false;
    }
    // True only if the captured buffer already is the output byte for byte: UYVY, the same size,
    // and no padding at the line ends.
    asIs_ = pixel == AV_PIX_FMT_UYVY422 && format.width == outWidth_ &&
            format.height == outHeight_ &&
            bytesPerLine == static_cast<std::uint32_t>(outWidth_) * 2;
    // Padding is no obstacle here, since swapBytePairs steps through the source by the driver's
    // own line length.
    swapPairs_ = pixel == AV_PIX_FMT_YUYV422 && format.width == outWidth_ &&
                 format.height == outHeight_ && format.width % 4 == 0;
    // Plane p of a V4L2 single-planar buffer follows the one before it; the chroma planes of
    // the planar formats have half the luma plane's line (I420, 4:2:2 planar) or the same line
    // (the semi-planar NV formats and P010).
    const bool planar = pixel == AV_PIX_FMT_YUV420P || pixel == AV_PIX_FMT_YUV422P;
    // The shift is 1 for 4:2:0 formats and 0 for 4:2:2, so 1080 lines have 540 or 1080 chroma
    // lines.
    const int chromaRows = static_cast<int>(rows) >> descriptor->log2_chroma_h;
    const std::size_t chromaLine = planar ? bytesPerLine / 2 : bytesPerLine;
    frame_->format = pixel;
    frame_->width = format.width;
    frame_->height = format.height;
    frame_->linesize[0] = static_cast<int>(bytesPerLine);
    needed_ = bytesPerLine * rows;
    planeOffsets_.fill(0);
    const int planes = av_pix_fmt_count_planes(pixel);
    // needed_ is the end of the planes laid out so far, and thus the offset of the next one. For
    // I420 at 1920x1080 without padding the offsets are 0, 2073600 and 2592000, and the frame
    // needs 3110400 bytes.
    for (int p = 1; p < planes; ++p) {
        frame_->linesize[p] = static_cast<int>(chromaLine);
        planeOffsets_[static_cast<std::size_t>(p)] = needed_;
        needed_ += chromaLine * static_cast<std::size_t>(chromaRows);
    }
    // FFmpeg's figure for a line without padding, for instance 3840 bytes for 1920 pixels of YUYV.
    // A smaller value from the driver would make the lines overlap, so the format is refused.
    const std::size_t minimumLine =
        static_cast<std::size_t>(av_image_get_linesize(pixel, format.width, 0));
    if (bytesPerLine < minimumLine) {
        error = formatString("a line of %u bytes, shorter than a %d-pixel line of %s", bytesPerLine,
                             format.width, fourccText(format.pixelFormat).c_str());
        return false;
    }
    frame_->colorspace = AVCOL_SPC_UNSPECIFIED; // BT.709 from 720 lines, BT.601 below
    frame_->color_range = AVCOL_RANGE_MPEG;
    // At the mode's size the GPU takes the buffer as it lies (UYVY is delivered as is already).
    if (format.width == outWidth_ && format.height == outHeight_ && outWidth_ % 2 == 0 &&
        outHeight_ % 2 == 0 && pixel != AV_PIX_FMT_UYVY422) {
        // Even sides are required because the subsampled chroma covers pixels in pairs. For any
        // other size the field stays zero, and take falls back to convert, which can scale.
        planesFormat_ = gpuFormat(format.pixelFormat);
    }
    return true;
}

// Says in its result where the picture is. With Taken::planes nothing is written to out, and the
// pointers lead into the capture buffer or into planes_; the caller must finish with them before
// it requeues that buffer or decodes the next frame. With Taken::converted the picture is in out.
V4l2Picture::Taken V4l2Picture::take(const std::uint8_t* bytes, std::size_t bytesUsed,
                                     std::uint8_t* out, FramePlanes& planes, std::string& error) {
    if (isCompressedV4l2Format(format_.pixelFormat)) {
        if (!decodeJpeg(bytes, bytesUsed, error)) {
            return Taken::failed;
        }
        const bool halfHeight = frame_->format == AV_PIX_FMT_YUVJ420P;
        // 4:2:2 and 4:2:0 at the output size go to the GPU as decoded. A 4:4:4 picture, or one of
        // another size, is converted on the CPU below.
        if ((frame_->format == AV_PIX_FMT_YUVJ422P || halfHeight) && frame_->width == outWidth_ &&
            frame_->height == outHeight_ && outWidth_ % 2 == 0 && outHeight_ % 2 == 0) {
            planes = FramePlanes{};
            planes.format = halfHeight ? bmdFormatI420 : bmdFormatI422;
            planes.colour = {ColourMatrix::bt601, true, ColourTransfer::sdr}; // JPEG's YCbCr
            for (int p = 0; p < 3; ++p) {
                planes.planes[p] = frame_->data[p];
                planes.rowBytes[p] = frame_->linesize[p];
            }
            return Taken::planes;
        }
        if (!converter_.convert(*frame_, out)) {
            error = "a decoded MJPEG picture that cannot be converted";
            return Taken::failed;
        }
        return Taken::converted;
    }
    if (planesFormat_ == 0) {
        return convert(bytes, bytesUsed, out, error) ? Taken::converted : Taken::failed;
    }
    // The plane pointers are given out without a copy, so a short frame has to be stopped here,
    // before someone reads past its end.
    if (bytesUsed < needed_) {
        error = formatString("a frame of %zu bytes, short of the %zu its format needs", bytesUsed,
                             needed_);
        return Taken::failed;
    }
    planes = FramePlanes{};
    planes.format = planesFormat_;
    planes.colour = colour_;
    // Ends at the first plane without a line size: after one plane for YUYV, two for NV12 and
    // P010, three for the planar formats.
    for (int p = 0; p < 3 && frame_->linesize[p] > 0; ++p) {
        planes.planes[p] = bytes + planeOffsets_[static_cast<std::size_t>(p)];
        planes.rowBytes[p] = frame_->linesize[p];
    }
    return Taken::planes;
}

// The path that uses the CPU alone and fills out whenever it returns true. It tries the direct
// routines first and leaves the remaining layouts and sizes to converter_.
bool V4l2Picture::convert(const std::uint8_t* bytes, std::size_t bytesUsed, std::uint8_t* out,
                          std::string& error) {
    if (isCompressedV4l2Format(format_.pixelFormat)) {
        if (!decodeJpeg(bytes, bytesUsed, error)) {
            return false;
        }
        // The direct routine neither scales nor reads 4:4:4, and it writes pixels in pairs, hence
        // the tests for size, layout and even width.
        if ((frame_->format == AV_PIX_FMT_YUVJ422P || frame_->format == AV_PIX_FMT_YUVJ420P) &&
            frame_->width == outWidth_ && frame_->height == outHeight_ && outWidth_ % 2 == 0) {
            jpegPlanesToUyvy(frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->data[2],
                             frame_->linesize[1], outWidth_, outHeight_,
                             frame_->format == AV_PIX_FMT_YUVJ420P, out);
            return true;
        }
        if (!converter_.convert(*frame_, out)) {
            error = "a decoded MJPEG picture that cannot be converted";
            return false;
        }
        return true;
    }
    if (bytesUsed < needed_) {
        error = formatString("a frame of %zu bytes, short of the %zu its format needs", bytesUsed,
                             needed_);
        return false;
    }
    // Comes after the length check, because swapBytePairs does not test how many bytes it was
    // given.
    if (swapPairs_) {
        swapBytePairs(bytes, out);
        return true;
    }
    // The pointers are set anew for each frame, since successive frames arrive in different
    // buffers; the offsets from prepare stay the same. AVFrame has no const pointers, which is the
    // reason for the cast.
    for (int p = 0; p < 4 && frame_->linesize[p] > 0; ++p) {
        frame_->data[p] =
            const_cast<std::uint8_t*>(bytes) + planeOffsets_[static_cast<std::size_t>(p)];
    }
    if (!converter_.convert(*frame_, out)) {
        error = "a picture of " + fourccText(format_.pixelFormat) + " that cannot be converted";
        return false;
    }
    return true;
}

} // namespace lumo::decklink
