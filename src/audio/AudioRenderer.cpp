#include "audio/AudioRenderer.h"

#include "audio/DDDecoder.h"
#include "audio/DTSDecoder.h"
#include "audio/SurroundOutput.h"
#include "base/RTAssert.h"
#include "base/stuff.h"
#include "capture/DeckLinkCapture.h"
#include "text/Console.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace lumo {

using audio_out::StreamHandle;

namespace {

constexpr const char* kSource = "Audio";

// Set at the end of construction, cleared by the destructor of the renderer it names.
AudioRenderer* singleton = nullptr;

// Capture thread only. Room for kExpansionFrames four-channel frames: front pair, rear pair.
std::array<std::int16_t, AudioRenderer::kExpansionFrames * 4> exBuffer;

// Zero bytes for the largest silence step of any window (12 words per frame, the six-float
// stream).
constexpr std::uint32_t kLargestWordsPerFrame = 12;
const std::array<std::uint8_t,
                 kLargestWordsPerFrame * 2 * SoundBufferWindow::kLargestSilenceStepFrames>
    silenceBlock{};
static_assert(std::atomic<SoundBufferWindow>::is_always_lock_free);

// The gain, saturating: a product beyond the 16-bit range is held at its limit rather than
// wrapped around, which would turn a loud passage into full-scale noise. The product of two
// 16-bit magnitudes, 32768 * 65535, fits a signed 32-bit integer.
void applyGain(std::int16_t* samples, std::size_t count, std::uint16_t factor) {
    const std::int32_t f = factor;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t product = samples[i] * f;
        samples[i] = static_cast<std::int16_t>(
            std::clamp<std::int32_t>(product, std::numeric_limits<std::int16_t>::min(),
                                     std::numeric_limits<std::int16_t>::max()));
    }
}

const char* pushErrorLine(int code) {
    switch (code) {
    case audio_out::kErrorMem:
        return "Failed to push audio data to stream: BASS_ERROR_MEM.\n";
    case audio_out::kErrorHandle:
        return "Failed to push audio data to stream: BASS_ERROR_HANDLE\n";
    case audio_out::kErrorIllParam:
        return "Failed to push audio data to stream: BASS_ERROR_ILLPARAM\n";
    case audio_out::kErrorNotAvail:
        return "Failed to push audio data to stream: BASS_ERROR_NOTAVAIL\n";
    case audio_out::kErrorEnded:
        return "Failed to push audio data to stream: BASS_ERROR_ENDED\n";
    default:
        return nullptr;
    }
}

} // namespace

AudioRenderer::AudioRenderer(DeckLinkCapture* capture, audio_out::AudioOutput& output)
    : output_(output) {
    try {
        construct(capture);
    } catch (...) {
        releaseAfterFailedConstruction();
        throw;
    }
}

void AudioRenderer::construct(DeckLinkCapture* capture) {
    outputInitialized_ = output_.initialize(AUDIO_HZ);
    RT_ASSERT(kSource, outputInitialized_, "BASS_Init(-1, AUDIO_HZ, 0, 0, NULL) == TRUE",
              "Failed to initialize BASS audio library");

    bStream_ = output_.createStream(AUDIO_HZ, 2, audio_out::SampleType::int16);
    RT_ASSERT(kSource, bStream_ != 0, "bStream != 0", "Failed to initialize basic audio stream.");
    exStream_ = output_.createStream(AUDIO_HZ, 4, audio_out::SampleType::int16);
    RT_ASSERT(kSource, exStream_ != 0, "exStream != 0",
              "Failed to initialize expanded audio stream.");
    dtsStream_ = output_.createStream(AUDIO_HZ, 6, audio_out::SampleType::float32);
    RT_ASSERT(kSource, dtsStream_ != 0, "dtsStream != 0", "Failed to initialize DTS 5.1 stream.");

    adjustVolume(0);

    RT_ASSERT(kSource, output_.play(exStream_, true), "BASS_ChannelPlay(exStream, TRUE) == TRUE",
              "Failed to start BASS exStream");
    RT_ASSERT(kSource, output_.play(dtsStream_, true), "BASS_ChannelPlay(dtsStream, TRUE) == TRUE",
              "Failed to start BASS dtsStream");

    surroundOutput_ = std::make_unique<SurroundOutput>(output_, dtsStream_);
    static_assert(SurroundOutput::kFillLevelBytes == 12 * kUnderrunBytesPerWord);
    static_assert(SurroundOutput::kOverrunRoomBytes == 6 * AUDIO_BUF_OVERRUN_LIMIT);
    dtsDecoder_ = std::make_unique<DTSDecoder>(*surroundOutput_);
    ddDecoder_ = std::make_unique<DDDecoder>(*surroundOutput_);

    statusText_ = std::make_shared<StaticText>(kStatusTextX, kStatusTextY);
    Console::instance().addStaticText(statusText_);

    capture->audioListener() = this;
    capture_ = capture;
    singleton = this;
}

void AudioRenderer::releaseAfterFailedConstruction() noexcept {
    if (outputInitialized_) {
        output_.release();
        outputInitialized_ = false;
    }
    dtsDecoder_.reset();
    ddDecoder_.reset();
    surroundOutput_.reset();
}

AudioRenderer::~AudioRenderer() {
    // No packet reaches the renderer once it starts to go, even if the streams still run.
    if (capture_ != nullptr) {
        capture_->audioListener().clear(this);
    }
    output_.release();
    dtsDecoder_.reset();
    ddDecoder_.reset();
    surroundOutput_.reset();
    statusText_.reset();
    if (singleton == this) {
        singleton = nullptr;
    }
}

AudioRenderer& AudioRenderer::instance() {
    RT_ASSERT(kSource, singleton != nullptr, "singleton != NULL",
              "Requested AudioRenderer before initialization");
    return *singleton;
}

std::uint32_t AudioRenderer::bufferedBytes(StreamHandle stream) const {
    // The level is an unsigned 32-bit count; a failed query (-1) reads as the largest value.
    return static_cast<std::uint32_t>(output_.bufferedBytes(stream));
}

void AudioRenderer::onAudio(std::int32_t sampleFrameCount, void* samples) {
    // Each setting is read once, so that the whole packet follows one set of them.
    const bool dd = ddDecoding_.load(std::memory_order_relaxed);
    const bool dts = dtsDecoding_.load(std::memory_order_relaxed);
    const bool expand = expandStereo_.load(std::memory_order_relaxed);
    const std::uint16_t boost = boostFactor_.load(std::memory_order_relaxed);
    const SoundBufferWindow window = window_.load(std::memory_order_relaxed);
    surroundOutput_->setFillLevel(window.fillBytes(12));

    // Where the packet's bitstream begins, looked at whether or not a decoder is on, so that
    // the bursts are followed across every packet. A packet whose bursts name the other codec
    // (or one neither decodes) is not offered to a path, which drops what it holds: decoded as
    // the wrong codec, its bytes would be noise.
    const BurstDetector::Packet bursts = burstDetector_.scan(sampleFrameCount, samples);
    using Kind = BurstDetector::Kind;
    const bool ddMayTake = bursts.kind == Kind::none || bursts.kind == Kind::ac3;
    const bool dtsMayTake = bursts.kind == Kind::none || bursts.kind == Kind::dts;
    if (dd && !ddMayTake) {
        ddDecoder_->reset();
    }
    if (dts && !dtsMayTake) {
        dtsDecoder_->reset();
    }
    if (dd && ddMayTake && decodeDD(sampleFrameCount, samples, boost)) {
        fillAndShow(dtsStream_, 12, window);
        return;
    }
    if (dts && dtsMayTake && decodeDTS(sampleFrameCount, samples, boost)) {
        fillAndShow(dtsStream_, 12, window);
        return;
    }
    // Bitstream bytes no decoder took (its switch is off, or it has not found its first frame
    // yet and holds the bytes staged) play as silence: as PCM they would be full-scale noise.
    const std::int64_t packetBytes = std::max<std::int32_t>(sampleFrameCount, 0) * channels_ * 2;
    if (bursts.firstByte < packetBytes) {
        std::memset(static_cast<std::uint8_t*>(samples) + bursts.firstByte, 0,
                    static_cast<std::size_t>(packetBytes - bursts.firstByte));
    }

    if (!bStreamStarted_) {
        output_.play(bStream_, true);
        bStreamStarted_ = true;
    }
    auto* pcm = static_cast<std::int16_t*>(samples);
    if (boost > 1 && sampleFrameCount > 0) {
        applyGain(pcm, static_cast<std::size_t>(sampleFrameCount) * channels_, boost);
    }
    if (expand) {
        playExpanded(sampleFrameCount, pcm, window);
    } else {
        playStereo(sampleFrameCount, pcm, window);
    }
}

bool AudioRenderer::decodeDD(std::int32_t sampleFrameCount, void* samples, std::uint16_t boost) {
    return ddDecoder_->decodeDD(sampleFrameCount, samples, static_cast<float>(boost));
}

bool AudioRenderer::decodeDTS(std::int32_t sampleFrameCount, void* samples, std::uint16_t boost) {
    return dtsDecoder_->decodeDTS(sampleFrameCount, samples, static_cast<float>(boost));
}

// The trim rule works on the packet's frame count n: above the limit n' = trunc(0.75 n) and
// n' + (n' mod 8) frames are pushed. For some packets of 21 frames or fewer that sum exceeds n;
// the frames pushed never exceed the packet. The frames to push are then expanded and pushed in
// pieces of at most kExpansionFrames, so that a packet longer than the expansion buffer is never
// written past it; the stream receives the same bytes in the same order as from one push.
void AudioRenderer::playExpanded(std::int32_t frameCount, const std::int16_t* samples,
                                 const SoundBufferWindow& window) {
    fillAndShow(exStream_, 4, window);
    std::int32_t framesToPush = frameCount;
    if (bufferedBytes(exStream_) > window.trimBytes(4)) {
        const auto trimmed = static_cast<std::int32_t>(frameCount * 0.75);
        framesToPush = std::min(frameCount, trimmed + trimmed % 8);
    }
    for (std::int32_t done = 0; done < framesToPush;) {
        const std::int32_t piece = std::min(framesToPush - done, kExpansionFrames);
        const std::int16_t* in = samples + static_cast<std::ptrdiff_t>(done) * channels_;
        for (std::int32_t i = 0; i < piece; ++i) {
            const std::int16_t left = in[i * channels_];
            const std::int16_t right = in[i * channels_ + 1];
            exBuffer[i * 4] = left;
            exBuffer[i * 4 + 1] = right;
            exBuffer[i * 4 + 2] = left;
            exBuffer[i * 4 + 3] = right;
        }
        RT_ASSERT(kSource,
                  output_.push(exStream_, exBuffer.data(), static_cast<std::uint32_t>(piece) * 8) !=
                      -1,
                  "BASS_StreamPutData(exStream, exBuffer, samples * 2 * channels) != -1",
                  "Failed to forward expanded audio to BASS");
        done += piece;
    }
}

void AudioRenderer::playStereo(std::int32_t frameCount, std::int16_t* samples,
                               const SoundBufferWindow& window) {
    const auto wordsPerFrame = static_cast<std::uint32_t>(channels_);
    fillAndShow(bStream_, wordsPerFrame, window);
    const std::uint32_t level = bufferedBytes(bStream_);
    if (level > window.trimBytes(wordsPerFrame)) {
        logText(timeStampLine() +
                formatString("AUDIO BUFFER OVERRUN: %u > (AUDIO_BUF_OVERRUN_LIMIT * %u)\n", level,
                             wordsPerFrame));
        frameCount = static_cast<std::int32_t>(frameCount * 0.75);
        frameCount -= frameCount % (2 * channels_);
    }
    const auto bytes = static_cast<std::uint32_t>(channels_ * frameCount * 2);
    if (output_.push(bStream_, samples, bytes) == -1) {
        if (const char* line = pushErrorLine(output_.lastError())) {
            logText(line);
        }
    }
}

void AudioRenderer::updateBufferStatus(StreamHandle stream, std::uint32_t wordsPerFrame) {
    fillAndShow(stream, wordsPerFrame, window_.load(std::memory_order_relaxed));
}

void AudioRenderer::fillAndShow(StreamHandle stream, std::uint32_t wordsPerFrame,
                                const SoundBufferWindow& window) {
    std::uint32_t level = bufferedBytes(stream);
    const std::uint32_t found = level;
    // A push that fails leaves the level where it is, so the loop also ends there: it would
    // otherwise spin on the capture thread for as long as the output refuses data.
    while (level < window.fillBytes(wordsPerFrame)) {
        logText(timeStampLine() +
                formatString("AUDIO BUFFER UNDERRUN: %u < (7000 * %u)\n", level, wordsPerFrame));
        const std::int64_t pushed =
            output_.push(stream, silenceBlock.data(), window.silenceStepBytes(wordsPerFrame));
        level = bufferedBytes(stream);
        logText(formatString("         NOW BUFFERED: %u\n", level));
        if (pushed == -1) {
            break;
        }
    }
    // The level the stream had, and after the fill the sound's delay behind the picture: the
    // output's level counts what the device holds, so it is how long the sound pushed next
    // waits before it plays, while the picture that came with it is shown within a few ms.
    statusText_->setText(
        formatString("Audio data buffered: %8u Byte \nAudio buffer time:   %8u ms\nSound behind "
                     "picture: %5.1f ms",
                     found, found * 1000u / (wordsPerFrame * 96000u),
                     static_cast<double>(level) * 1000.0 / (wordsPerFrame * 96000.0)));
}

void AudioRenderer::setBufferWindow(SoundBufferWindow window) {
    window_.store(window, std::memory_order_relaxed);
    Console::instance().addMessage("Sound buffer: " + window.text());
}

SoundBufferWindow AudioRenderer::bufferWindow() const {
    return window_.load(std::memory_order_relaxed);
}

void AudioRenderer::adjustVolume(double delta) {
    volume_ += static_cast<float>(delta);
    volume_ = std::clamp(volume_, 0.0f, 1.0f);
    Console::instance().addMessage(formatString("Volume: %d%%", static_cast<int>(volume_ * 100)));
    output_.setStreamVolume(static_cast<int>(volume_ * 10000));
    muted_ = false;
}

void AudioRenderer::toggleSound() {
    muted_ = !muted_;
    Console::instance().addMessage(formatString("Sound %s", muted_ ? "disabled" : "enabled"));
    output_.setStreamVolume(muted_ ? 0 : static_cast<int>(volume_ * 10000));
}

namespace {

// Main thread, the only writer: the flag's new value.
bool invert(std::atomic<bool>& flag) {
    const bool on = !flag.load(std::memory_order_relaxed);
    flag.store(on, std::memory_order_relaxed);
    return on;
}

const char* enabledText(bool on) {
    return on ? "enabled" : "disabled";
}

} // namespace

void AudioRenderer::toggleExpandStereo() {
    const bool on = invert(expandStereo_);
    Console::instance().addMessage(
        formatString("Stereo -> Surround sound expansion: %s", enabledText(on)));
}

void AudioRenderer::toggleDTSDecoding() {
    const bool on = invert(dtsDecoding_);
    Console::instance().addMessage(formatString("DTS decoding %s", enabledText(on)));
}

void AudioRenderer::toggleDDDecoding() {
    const bool on = invert(ddDecoding_);
    Console::instance().addMessage(formatString("DD decoding %s", enabledText(on)));
}

void AudioRenderer::boostAudioLevels(int delta) {
    // Modulo 65536, in unsigned arithmetic so that no delta overflows.
    auto factor = static_cast<std::uint16_t>(boostFactor_.load(std::memory_order_relaxed) +
                                             static_cast<unsigned>(delta));
    if (factor == 0) {
        factor = 1;
    }
    boostFactor_.store(factor, std::memory_order_relaxed);
    Console::instance().addMessage(
        formatString("Boosting audio levels by factor: %d -- may cause clipping", factor));
}

} // namespace lumo
