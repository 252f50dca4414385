// Input and reader: opening and reading one input (controlling thread, then reader thread).
#include "platform/decklink/media/MediaSource.h"

#include "base/StopRequest.h"
#include "platform/decklink/media/MediaPipe.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

#include <array>
#include <chrono>
#include <string_view>

namespace lumo::decklink {
namespace {

// av_dict_free wants the address of the pointer and clears what it finds there; here that is only
// the by-value parameter, which is enough because the unique_ptr drops its own copy.
struct DictionaryFreer {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

// Accepts null, so a lookup that found nothing, or an input with no format named, counts as no
// device. Formats without a private class carry no category and are no device either.
bool isDeviceFormat(const AVInputFormat* format) {
    return format != nullptr && format->priv_class != nullptr &&
           AV_IS_INPUT_DEVICE(format->priv_class->category);
}

// Reads a little ahead in a WAV file: the offset of the first byte of its "data" chunk, or -1.
std::int64_t wavDataOffset(AVIOContext* io) {
    // The walk starts from byte 0 wherever the demuxer left the position, so an input that cannot
    // seek back gives -1.
    if (io == nullptr || avio_seek(io, 0, SEEK_SET) < 0) {
        return -1;
    }
    std::array<std::uint8_t, 12> riff{};
    if (avio_read(io, riff.data(), 12) != 12 ||
        std::string_view(reinterpret_cast<char*>(riff.data()), 4) != "RIFF" ||
        std::string_view(reinterpret_cast<char*>(riff.data() + 8), 4) != "WAVE") {
        return -1;
    }
    // The limit of 64 chunks ends the walk in a file that has no "data" chunk near its start. In a
    // plain file with a 16-byte format chunk, the "data" header stands at 12 + 8 + 16 = 36, and
    // the result is 44.
    for (int chunks = 0; chunks < 64; ++chunks) {
        std::array<std::uint8_t, 8> header{};
        if (avio_read(io, header.data(), 8) != 8) {
            return -1;
        }
        // Chunk sizes are little-endian. The top byte is widened to unsigned before the shift, so
        // that a value of 128 or more does not run into the sign bit of an int.
        const std::uint32_t size = header[4] | (header[5] << 8) | (header[6] << 16) |
                                   (static_cast<std::uint32_t>(header[7]) << 24);
        if (std::string_view(reinterpret_cast<char*>(header.data()), 4) == "data") {
            return avio_tell(io);
        }
        // Chunks are padded to an even length and the size leaves the padding out: a chunk of 5
        // bytes is skipped as 6, or the next header would be read one byte early.
        if (avio_skip(io, size + (size & 1)) < 0) {
            return -1;
        }
    }
    return -1;
}

} // namespace

bool MediaInterrupt::timedOut() const {
    return steadyNowNs() > deadlineNs.load(std::memory_order_relaxed);
}

// FFmpeg calls this again and again while it waits in a blocking operation, and a non-zero result
// breaks that operation off. The stop is tested before the deadline, so a requested stop does not
// set expired and is not reported by open as a timeout.
int MediaInterrupt::callback(void* opaque) {
    auto* interrupt = static_cast<MediaInterrupt*>(opaque);
    if (interrupt->stop.load(std::memory_order_relaxed) || processStopRequested()) {
        return 1;
    }
    if (interrupt->timedOut()) {
        interrupt->expired.store(true, std::memory_order_relaxed);
        return 1;
    }
    return 0;
}

bool looksLiveBeforeOpening(const MediaInputSpec& spec) {
    if (!spec.format.empty() && isDeviceFormat(av_find_input_format(spec.format.c_str()))) {
        return true;
    }
    const std::size_t scheme = spec.location.find("://");
    if (scheme == std::string::npos) {
        return MediaPipe::isPipe(spec.location);
    }
    const std::string protocol = spec.location.substr(0, scheme);
    for (const char* live : {"udp", "rtp", "srt", "rtmp", "rtmps", "rtsp", "tcp"}) {
        if (protocol == live) {
            return true;
        }
    }
    return false;
}

// Wider than looksLiveBeforeOpening: whatever has a scheme counts, and so does a path under /dev/
// with no format named. An ordinary file path gives false.
bool mayComeLater(const MediaInputSpec& spec) {
    if (!spec.format.empty() && isDeviceFormat(av_find_input_format(spec.format.c_str()))) {
        return true;
    }
    if (spec.location.find("://") != std::string::npos) {
        return true;
    }
    return spec.location.starts_with("/dev/") || MediaPipe::isPipe(spec.location);
}

MediaSource::~MediaSource() = default;

// Gives either a source and an empty text, or null and the reason. A missing video stream is a
// failure if wantVideo is set; missing sound never is, and leaves audio_ unset. The contexts keep
// a pointer to interrupt, so it must outlive the returned source.
MediaSource::Opened MediaSource::open(const MediaInputSpec& spec, bool wantVideo, bool wantAudio,
                                      MediaInterrupt& interrupt) {
    isKnownInputFormat(spec.format); // registers the devices
    // A timeout left from an earlier attempt would otherwise turn any failure below into "nothing
    // arrived in time".
    interrupt.expired.store(false, std::memory_order_relaxed);
    const AVInputFormat* format = nullptr;
    if (!spec.format.empty()) {
        format = av_find_input_format(spec.format.c_str());
        if (format == nullptr) {
            return {nullptr, "no input format or device \"" + spec.format + "\""};
        }
    }

    AVDictionary* rawOptions = nullptr;
    const bool lowDelay = looksLiveBeforeOpening(spec);
    if (lowDelay) {
        // Only as much analysis as finding the streams needs. What the analysis reads is kept
        // and delivered after it (a stream's first key frame, the sound that came with it): the
        // device catches up at once, and shows only the newest picture.
        av_dict_set(&rawOptions, "analyzeduration", "300000", 0);
        av_dict_set(&rawOptions, "fpsprobesize", "0", 0);
    }
    // Set after the low-delay values, so that an option given in the spec replaces the one of the
    // same name.
    for (const auto& [name, value] : spec.options) {
        av_dict_set(&rawOptions, name.c_str(), value.c_str(), 0);
    }
    std::unique_ptr<AVDictionary, DictionaryFreer> options(rawOptions);

    std::unique_ptr<MediaSource> source(new MediaSource());
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        return {nullptr, ffmpegErrorText(AVERROR(ENOMEM))};
    }
    // Must be in place before avformat_open_input, which can itself block on a source that sends
    // nothing.
    context->interrupt_callback.callback = &MediaInterrupt::callback;
    context->interrupt_callback.opaque = &interrupt;
    if (spec.location.find("://") == std::string::npos && MediaPipe::isPipe(spec.location)) {
        int error = 0;
        // The source owns the pipe, and the context only borrows its I/O context; the custom I/O
        // flag keeps FFmpeg from closing it. Until context_ takes the context over, a failure here
        // has to free it by hand.
        source->pipe_.reset(MediaPipe::open(spec.location, interrupt, error));
        if (!source->pipe_) {
            avformat_free_context(context);
            return {nullptr, ffmpegErrorText(AVERROR(error))};
        }
        context->pb = source->pipe_->context();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    source->device_ = isDeviceFormat(format);
    if (source->device_) {
        // With this flag a device that has nothing ready may return EAGAIN from a read instead of
        // waiting.
        context->flags |= AVFMT_FLAG_NONBLOCK;
    }
    // avformat_open_input frees the dictionary it is given and puts one with the unrecognised
    // entries in its place. Ownership is therefore released before the call and taken back after
    // it, on failure too.
    AVDictionary* remaining = options.release();
    int result = avformat_open_input(&context, spec.location.c_str(), format, &remaining);
    options.reset(remaining);
    if (result < 0) {
        // avformat_open_input has freed the context.
        return {nullptr, interrupt.expired.load(std::memory_order_relaxed)
                             ? std::string("nothing arrived in time")
                             : ffmpegErrorText(result)};
    }
    source->context_.reset(context);
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the last one found
    // moves on to the next. The names left over are joined as "a, b".
    for (const AVDictionaryEntry* entry = nullptr;
         (entry = av_dict_get(options.get(), "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr;) {
        if (!source->unusedOptions_.empty()) {
            source->unusedOptions_ += ", ";
        }
        source->unusedOptions_ += entry->key;
    }

    // The WAV demuxer unpacks an IEC 61937 bitstream into its compressed frames; Lumo decodes
    // such bitstreams itself, so the file is read again as the plain 16-bit PCM it holds.
    if (!source->pipe_ && std::string_view(context->iformat->name) == "wav" &&
        context->nb_streams == 1 && context->streams[0]->codecpar->codec_tag == 1 &&
        context->streams[0]->codecpar->codec_id != AV_CODEC_ID_PCM_S16LE) {
        const std::int64_t dataOffset = wavDataOffset(context->pb);
        // Copied now, because the reset below frees the streams it is read from.
        const int sampleRate = context->streams[0]->codecpar->sample_rate;
        if (dataOffset > 0) {
            source->context_.reset();
            AVFormatContext* raw = avformat_alloc_context();
            if (raw == nullptr) {
                return {nullptr, ffmpegErrorText(AVERROR(ENOMEM))};
            }
            raw->interrupt_callback = {&MediaInterrupt::callback, &interrupt};
            // The raw demuxer knows no header, so it has to start at the first sample, and the
            // rate and channel layout have to be given as options.
            raw->skip_initial_bytes = dataOffset;
            AVDictionary* rawPcm = nullptr;
            av_dict_set_int(&rawPcm, "sample_rate", sampleRate, 0);
            av_dict_set(&rawPcm, "ch_layout", "stereo", 0);
            result = avformat_open_input(&raw, spec.location.c_str(), av_find_input_format("s16le"),
                                         &rawPcm);
            av_dict_free(&rawPcm);
            if (result < 0) {
                return {nullptr, ffmpegErrorText(result)};
            }
            source->context_.reset(raw);
            // The old pointer has dangled since the reset; everything below must work on the new
            // context.
            context = raw;
        }
    }

    result = avformat_find_stream_info(context, nullptr);
    if (result < 0) {
        return {nullptr, interrupt.expired.load(std::memory_order_relaxed)
                             ? std::string("nothing arrived in time")
                             : ffmpegErrorText(result)};
    }
    const int video = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video >= 0) {
        // Set even when wantVideo is false, so the picture stream is then still demuxed. The
        // context owns the stream.
        source->video_ = context->streams[video];
    } else if (wantVideo) {
        return {nullptr, "no video stream"};
    }
    if (wantAudio) {
        // Naming the video stream as related prefers sound from the same programme; a negative
        // value, when there is no video, sets no preference.
        const int audio = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
        if (audio >= 0) {
            source->audio_ = context->streams[audio];
        }
    }
    // Only the chosen streams are demuxed.
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        AVStream* stream = context->streams[i];
        if (stream != source->video_ && stream != source->audio_) {
            stream->discard = AVDISCARD_ALL;
        }
    }
    return {std::move(source), {}};
}

// Needs byte seeking in the I/O context; formats that do their own input, such as devices, have
// none and give false.
bool MediaSource::seekable() const {
    const AVIOContext* io = context_->pb;
    return io != nullptr && (io->seekable & AVIO_SEEKABLE_NORMAL) != 0 &&
           (context_->iformat->flags & AVFMT_NOFILE) == 0;
}

std::int64_t MediaSource::startNs() const {
    if (context_->start_time == AV_NOPTS_VALUE) {
        return 0;
    }
    // start_time counts microseconds: 1,400,000 becomes 1,400,000,000 ns. av_rescale keeps the
    // intermediate product from overflowing.
    return av_rescale(context_->start_time, 1000000000, AV_TIME_BASE);
}

AVRational MediaSource::frameRate() const {
    if (video_ == nullptr) {
        // A rate of 0/1 stands for unknown, so callers must check before dividing by it.
        return {0, 1};
    }
    return av_guess_frame_rate(context_.get(), video_, nullptr);
}

int MediaSource::read(AVPacket* packet) {
    return av_read_frame(context_.get(), packet);
}

// Goes to the stream's own start time, which need not be 0. The first seek accepts any point up to
// the start but none after it, so no opening pictures are lost; if the demuxer refuses, the older
// seek call is tried with the same target.
bool MediaSource::rewind() {
    const std::int64_t start = context_->start_time == AV_NOPTS_VALUE ? 0 : context_->start_time;
    if (avformat_seek_file(context_.get(), -1, INT64_MIN, start, start, 0) >= 0) {
        return true;
    }
    return av_seek_frame(context_.get(), -1, start, AVSEEK_FLAG_BACKWARD) >= 0;
}

} // namespace lumo::decklink
