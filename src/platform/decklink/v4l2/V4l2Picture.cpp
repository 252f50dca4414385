#include "platform/decklink/v4l2/V4l2Picture.h"

#include "base/stuff.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <linux/videodev2.h>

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
    default:
        return AV_PIX_FMT_NONE;
    }
}

} // namespace

void V4l2Picture::swapBytePairs(const std::uint8_t* bytes, std::uint8_t* out) const {
    // YUYV and UYVY hold the same samples with each byte pair swapped (Y0 U Y1 V against
    // U Y0 V Y1): eight bytes at a time, as libswscale has no direct way between the two and
    // goes through planes, at several times the cost.
    constexpr std::uint64_t kLow = 0x00FF00FF00FF00FFull;
    const std::size_t line = static_cast<std::size_t>(outWidth_) * 2;
    for (int row = 0; row < outHeight_; ++row) {
        const std::uint8_t* from = bytes + static_cast<std::size_t>(row) * bytesPerLine_;
        std::uint8_t* to = out + static_cast<std::size_t>(row) * line;
        for (std::size_t i = 0; i < line; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, from + i, 8);
            word = ((word & kLow) << 8) | ((word >> 8) & kLow);
            std::memcpy(to + i, &word, 8);
        }
    }
}

V4l2Picture::V4l2Picture(int outWidth, int outHeight)
    : outWidth_(outWidth)
    , outHeight_(outHeight)
    , converter_(outWidth, outHeight)
    , frame_(av_frame_alloc())
    , packet_(av_packet_alloc()) {}

bool V4l2Picture::prepare(const V4l2Choice& format, std::uint32_t bytesPerLine,
                          std::string& error) {
    format_ = format;
    bytesPerLine_ = bytesPerLine;
    jpeg_.reset();
    av_frame_unref(frame_.get());
    const std::size_t rows = static_cast<std::size_t>(format.height);
    if (isCompressedV4l2Format(format.pixelFormat)) {
        asIs_ = false;
        needed_ = 0;
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        jpeg_.reset(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
        if (!jpeg_) {
            error = "no MJPEG decoder in this FFmpeg";
            return false;
        }
        // Room for a compressed picture as large as the raw one, so that no frame allocates.
        padded_.reserve(static_cast<std::size_t>(format.width) * rows * 2 +
                        AV_INPUT_BUFFER_PADDING_SIZE);
        jpeg_->thread_count = 1; // frame threads would hold pictures back
        jpeg_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(jpeg_.get(), codec, nullptr) < 0) {
            jpeg_.reset();
            error = "the MJPEG decoder does not open";
            return false;
        }
        return true;
    }
    const AVPixelFormat pixel = ffmpegFormat(format.pixelFormat);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(pixel);
    if (descriptor == nullptr) {
        error = "the pixel format " + fourccText(format.pixelFormat) + " is not read";
        return false;
    }
    asIs_ = pixel == AV_PIX_FMT_UYVY422 && format.width == outWidth_ &&
            format.height == outHeight_ &&
            bytesPerLine == static_cast<std::uint32_t>(outWidth_) * 2;
    swapPairs_ = pixel == AV_PIX_FMT_YUYV422 && format.width == outWidth_ &&
                 format.height == outHeight_ && format.width % 4 == 0;
    // Plane p of a V4L2 single-planar buffer follows the one before it; the chroma planes of
    // the planar formats have half the luma plane's line (I420, 4:2:2 planar) or the same line
    // (the semi-planar NV formats and P010).
    const bool planar = pixel == AV_PIX_FMT_YUV420P || pixel == AV_PIX_FMT_YUV422P;
    const int chromaRows = static_cast<int>(rows) >> descriptor->log2_chroma_h;
    const std::size_t chromaLine = planar ? bytesPerLine / 2 : bytesPerLine;
    frame_->format = pixel;
    frame_->width = format.width;
    frame_->height = format.height;
    frame_->linesize[0] = static_cast<int>(bytesPerLine);
    needed_ = bytesPerLine * rows;
    const int planes = av_pix_fmt_count_planes(pixel);
    for (int p = 1; p < planes; ++p) {
        frame_->linesize[p] = static_cast<int>(chromaLine);
        needed_ += chromaLine * static_cast<std::size_t>(chromaRows);
    }
    const std::size_t minimumLine =
        static_cast<std::size_t>(av_image_get_linesize(pixel, format.width, 0));
    if (bytesPerLine < minimumLine) {
        error = formatString("a line of %u bytes, shorter than a %d-pixel line of %s", bytesPerLine,
                             format.width, fourccText(format.pixelFormat).c_str());
        return false;
    }
    frame_->colorspace = AVCOL_SPC_UNSPECIFIED; // BT.709 from 720 lines, BT.601 below
    frame_->color_range = AVCOL_RANGE_MPEG;
    return true;
}

bool V4l2Picture::convert(const std::uint8_t* bytes, std::size_t bytesUsed, std::uint8_t* out,
                          std::string& error) {
    if (jpeg_) {
        if (bytesUsed == 0) {
            error = "an empty MJPEG frame";
            return false;
        }
        padded_.resize(bytesUsed + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(padded_.data(), bytes, bytesUsed);
        std::memset(padded_.data() + bytesUsed, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        packet_->data = padded_.data();
        packet_->size = static_cast<int>(bytesUsed);
        av_frame_unref(frame_.get());
        int result = avcodec_send_packet(jpeg_.get(), packet_.get());
        if (result >= 0) {
            result = avcodec_receive_frame(jpeg_.get(), frame_.get());
        }
        packet_->data = nullptr;
        packet_->size = 0;
        if (result < 0) {
            error = "an MJPEG frame that does not decode: " + ffmpegErrorText(result);
            return false;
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
    if (swapPairs_) {
        swapBytePairs(bytes, out);
        return true;
    }
    frame_->data[0] = const_cast<std::uint8_t*>(bytes);
    std::size_t offset = static_cast<std::size_t>(bytesPerLine_) * format_.height;
    for (int p = 1; p < 4 && frame_->linesize[p] > 0; ++p) {
        frame_->data[p] = const_cast<std::uint8_t*>(bytes) + offset;
        const AVPixFmtDescriptor* descriptor =
            av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame_->format));
        offset += static_cast<std::size_t>(frame_->linesize[p]) *
                  static_cast<std::size_t>(format_.height >> descriptor->log2_chroma_h);
    }
    if (!converter_.convert(*frame_, out)) {
        error = "a picture of " + fourccText(format_.pixelFormat) + " that cannot be converted";
        return false;
    }
    return true;
}

} // namespace lumo::decklink
