// An MJPEG card's frame (the test signal at 1080p, JPEG 4:2:2 as grabbers send it, encoded by
// libavcodec) decoded into the capture format, UYVY at 1080p, the two ways the V4L2 device can:
//   FFmpegDecodeAndConvert   FFmpeg's MJPEG decoder (one thread, no frame delay), then the
//                            conversion of its planes (MediaVideoConverter);
//   DeviceDecodeAndConvert   what the device does (V4l2Picture): libjpeg-turbo's
//                            decompression into planes, then the same conversion;
// and each decoder alone. Compare the time per frame, on all cores and on two:
//   build/bench/mjpeg_decode_bench
//   taskset -c 0,1 build/bench/mjpeg_decode_bench
#include "platform/decklink/media/MediaVideoConverter.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "platform/decklink/v4l2/V4l2Picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <linux/videodev2.h>
#include <string>
#include <turbojpeg.h>
#include <vector>

namespace {

using namespace lumo::decklink;

// At two bytes per pixel, a UYVY frame of this size takes 1920 * 1080 * 2 = 4,147,200 bytes, which
// is the size of each output buffer below.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The test signal's frame 0 as a 4:2:2 JPEG of about a card's quality.
std::vector<std::uint8_t> jpegFrame() {
    const SignalFormat format{0, kWidth, kHeight, 60, 1};
    const TestSignalRenderer renderer(format);
    std::vector<std::uint8_t> uyvy(renderer.frameBytes());
    renderer.render(0, uyvy.data());
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = kWidth;
    context->height = kHeight;
    // Planar 4:2:2 keeps the chroma at half width and full height, the same sampling as UYVY, so
    // no chroma lines are merged on the way in.
    context->pix_fmt = AV_PIX_FMT_YUVJ422P;
    context->time_base = {1, 60};
    // With this flag the encoder holds the fixed quantiser given in global_quality instead of
    // aiming at a bit rate. The value is in lambda units, hence the factor FF_QP2LAMBDA.
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA * 3;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        std::fprintf(stderr, "no MJPEG encoder\n");
        std::exit(1);
    }
    AVFrame* planar = av_frame_alloc();
    planar->format = AV_PIX_FMT_YUVJ422P;
    planar->width = kWidth;
    planar->height = kHeight;
    // Format, width and height must be set before this call, which sizes the planes from them.
    // Alignment 0 lets libavutil choose, so a line may be longer than its pixels and linesize must
    // be used.
    av_frame_get_buffer(planar, 0);
    SwsContext* toPlanar =
        sws_getContext(kWidth, kHeight, AV_PIX_FMT_UYVY422, kWidth, kHeight, AV_PIX_FMT_YUVJ422P,
                       SWS_POINT, nullptr, nullptr, nullptr);
    const std::uint8_t* source[1] = {uyvy.data()};
    // Two pixels share four bytes, so a line is 1920 * 2 = 3840 bytes, with no padding between
    // lines.
    const int sourceLine[1] = {kWidth * 2};
    sws_scale(toPlanar, source, sourceLine, 0, kHeight, planar->data, planar->linesize);
    AVPacket* packet = av_packet_alloc();
    avcodec_send_frame(context, planar);
    avcodec_receive_packet(context, packet);
    // The bytes are copied out here because freeing the packet gives up its buffer.
    std::vector<std::uint8_t> jpeg(packet->data, packet->data + packet->size);
    av_packet_free(&packet);
    sws_freeContext(toPlanar);
    av_frame_free(&planar);
    avcodec_free_context(&context);
    return jpeg;
}

const std::vector<std::uint8_t>& frame() {
    // The JPEG is encoded on the first call and kept, so every benchmark decodes the same bytes.
    static const std::vector<std::uint8_t> jpeg = jpegFrame();
    return jpeg;
}

// What the V4L2 device does with each MJPEG buffer.
void DeviceDecodeAndConvert(benchmark::State& state) {
    V4l2Picture picture(kWidth, kHeight);
    std::string error;
    // The format is set up once, outside the timed loop, so the loop measures only convert().
    if (!picture.prepare({V4L2_PIX_FMT_MJPEG, kWidth, kHeight, {60, 1}}, 0, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * kHeight * 2);
    for (auto _ : state) {
        if (!picture.convert(frame().data(), frame().size(), out.data(), error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["JPEG KiB"] = static_cast<double>(frame().size()) / 1024;
}

// FFmpeg's decoder, with (convert) or without the conversion to UYVY.
void ffmpegDecode(benchmark::State& state, bool convert) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // With one thread and no frame threading, each packet sent yields its picture at once, which
    // the send and receive pair in the loop relies on.
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context, codec, nullptr);
    // libavcodec's readers may run past the end of the data, so the input needs zeroed padding
    // that the JPEG vector lacks. The packet's size below leaves the padding out.
    std::vector<std::uint8_t> padded(frame().size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::copy(frame().begin(), frame().end(), padded.begin());
    AVPacket* packet = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();
    MediaVideoConverter converter(kWidth, kHeight);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * kHeight * 2);
    for (auto _ : state) {
        // The packet points at plain memory without a reference-counted buffer, so libavcodec
        // makes its own copy on each send, and that copy is part of the measured time.
        packet->data = padded.data();
        packet->size = static_cast<int>(frame().size());
        avcodec_send_packet(context, packet);
        avcodec_receive_frame(context, decoded);
        if (convert) {
            converter.convert(*decoded, out.data());
        }
        benchmark::DoNotOptimize(decoded->data[0]);
        benchmark::DoNotOptimize(out.data());
        // Dropping the reference each round lets the decoder reuse the picture's buffers.
        av_frame_unref(decoded);
    }
    packet->data = nullptr;
    packet->size = 0;
    av_packet_free(&packet);
    av_frame_free(&decoded);
    avcodec_free_context(&context);
}

void FFmpegDecodeAndConvert(benchmark::State& state) {
    ffmpegDecode(state, true);
}
void FFmpegDecodeOnly(benchmark::State& state) {
    ffmpegDecode(state, false);
}

// libjpeg-turbo's decompression into planes alone.
void TurboJpegDecodeOnly(benchmark::State& state) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    // Only the header is parsed here; its dimensions size the planes and its subsampling decides
    // whether they fit.
    tjDecompressHeader3(handle, frame().data(), static_cast<unsigned long>(frame().size()), &width,
                        &height, &subsampling, &colorspace);
    // The chroma planes below hold half the luma size, 1,036,800 bytes each at 1080p. A 4:4:4
    // frame would need 2,073,600 and overrun them.
    if (subsampling != TJSAMP_422) {
        state.SkipWithError("the frame is not 4:2:2");
        tjDestroy(handle);
        return;
    }
    std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height);
    std::vector<std::uint8_t> u(y.size() / 2), v(y.size() / 2);
    unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    int strides[3] = {width, width / 2, width / 2};
    for (auto _ : state) {
        if (tjDecompressToYUVPlanes(handle, frame().data(),
                                    static_cast<unsigned long>(frame().size()), planes, width,
                                    strides, height, 0) != 0) {
            state.SkipWithError(tjGetErrorStr2(handle));
            // Leaving by break rather than return still reaches tjDestroy; the error text is read
            // while the handle exists.
            break;
        }
        benchmark::DoNotOptimize(y.data());
    }
    tjDestroy(handle);
}

// Each benchmark repeats until at least two seconds are measured, which steadies the mean time per
// frame.
BENCHMARK(FFmpegDecodeAndConvert)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DeviceDecodeAndConvert)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(FFmpegDecodeOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(TurboJpegDecodeOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
