// The audio renderer: plays the sound that arrives with the captured video through three push
// streams of the sound output (plain stereo, four-channel expansion, and the six-channel float
// stream the bitstream decoders feed), and holds each 16-bit stream in the window of buffered
// sound (SoundBufferWindow: 62.5 to 83.3 ms unless another is set) by filling a starving stream
// with silence and trimming packets when too much has piled up. It owns the audio controls the
// actions reach (volume, mute, expansion, the two decoder switches and an integer gain) and the
// on-screen buffer statistics.
//
// Threads. onAudio and updateBufferStatus run on the capture thread, one packet at a time; the
// stream handles, the decoder states and the packet buffers are touched only there after
// construction. Construction, destruction and the control operations run on the main thread.
// The five settings the packet path follows (the four controls and the window) are atomics
// written on the main thread and read once per packet, so that a change applies from the next
// packet on.
#pragma once

#include "audio/BurstDetector.h"
#include "audio/SoundBufferWindow.h"
#include "capture/AudioListener.h"
#include "platform/audio_out/AudioOutput.h"
#include "text/StaticText.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace lumo {

class DeckLinkCapture;
class DDDecoder;
class DTSDecoder;
class SurroundOutput;

class AudioRenderer final : public AudioListener {
public:
    static constexpr int AUDIO_HZ = 48000;
    // The rules in the default window. Bytes per 16-bit word of a sample frame that the stereo
    // path allows before it trims.
    static constexpr std::uint32_t AUDIO_BUF_OVERRUN_LIMIT = 8000;
    // A stream holding less than this many bytes per 16-bit word of a sample frame is filled
    // with silence (62.5 ms),
    static constexpr std::uint32_t kUnderrunBytesPerWord = 6000;
    // in steps of this many bytes per word of a frame (500 sample frames).
    static constexpr std::uint32_t kSilenceStepBytesPerWord = 1000;
    // Above this many buffered bytes the expanded stream's packets are trimmed.
    static constexpr std::uint32_t kExpandedTrimLimitBytes = 32000;
    static_assert(SoundBufferWindow().trimBytes(1) == AUDIO_BUF_OVERRUN_LIMIT);
    static_assert(SoundBufferWindow().fillBytes(1) == kUnderrunBytesPerWord);
    static_assert(SoundBufferWindow().silenceStepBytes(1) == kSilenceStepBytesPerWord);
    static_assert(SoundBufferWindow().trimBytes(4) == kExpandedTrimLimitBytes);
    // Four-channel frames the expansion buffer holds; a longer packet is expanded in pieces.
    static constexpr std::int32_t kExpansionFrames = 3200;
    // Position of the statistics text, in text units.
    static constexpr float kStatusTextX = 25.0f;
    static constexpr float kStatusTextY = 300.0f;

    // Initialises `output`, creates and starts its streams, applies the initial volume, makes
    // the decoder states and the statistics text, and registers as the capture source's audio
    // listener. Both must outlive the renderer. A failed step is a failed check of source
    // "Audio" (RTAssertException); what was obtained until then is given back before the
    // failure passes on.
    AudioRenderer(DeckLinkCapture* capture, audio_out::AudioOutput& output);
    // Releases the output (all streams), then the decoder states, then the statistics text.
    // The capture source must have stopped delivering before.
    ~AudioRenderer();

    AudioRenderer(const AudioRenderer&) = delete;
    AudioRenderer& operator=(const AudioRenderer&) = delete;

    // The renderer; a failed check of source "Audio" while none is constructed.
    static AudioRenderer& instance();

    // Capture thread: one packet of sampleFrameCount stereo frames. May modify the samples in
    // place. A failed push to the expanded stream raises RTAssertException, which the capture
    // source hands over to the main thread.
    void onAudio(std::int32_t sampleFrameCount, void* samples) override;

    // Capture thread: shows the level of `stream` (wordsPerFrame 16-bit words per sample frame)
    // in the statistics text and fills it with silence while it holds less than the window's
    // fill level (wordsPerFrame * 6000 bytes by default).
    void updateBufferStatus(audio_out::StreamHandle stream, std::uint32_t wordsPerFrame);

    // Main thread: the window the streams are held in from the next packet on, confirmed by a
    // console line.
    void setBufferWindow(SoundBufferWindow window);
    SoundBufferWindow bufferWindow() const;

    // Main thread: the operations the actions call.
    void adjustVolume(double delta);
    void toggleSound();
    void toggleExpandStereo();
    void toggleDTSDecoding();
    void toggleDDDecoding();
    void boostAudioLevels(int delta);

    // Main thread (the switches and the factor may be read from any thread).
    float currentVolume() const { return volume_; }
    bool isMuted() const { return muted_; }
    bool expandingStereo() const { return expandStereo_.load(std::memory_order_relaxed); }
    bool decodingDTS() const { return dtsDecoding_.load(std::memory_order_relaxed); }
    bool decodingDD() const { return ddDecoding_.load(std::memory_order_relaxed); }
    std::uint16_t currentBoostFactor() const {
        return boostFactor_.load(std::memory_order_relaxed);
    }
    const std::shared_ptr<StaticText>& statisticsText() const { return statusText_; }
    audio_out::StreamHandle basicStream() const { return bStream_; }
    audio_out::StreamHandle expandedStream() const { return exStream_; }
    audio_out::StreamHandle surroundStream() const { return dtsStream_; }

private:
    void construct(DeckLinkCapture* capture);
    void releaseAfterFailedConstruction() noexcept;
    std::uint32_t bufferedBytes(audio_out::StreamHandle stream) const;
    void fillAndShow(audio_out::StreamHandle stream, std::uint32_t wordsPerFrame,
                     const SoundBufferWindow& window);
    void playExpanded(std::int32_t frameCount, const std::int16_t* samples,
                      const SoundBufferWindow& window);
    void playStereo(std::int32_t frameCount, std::int16_t* samples,
                    const SoundBufferWindow& window);
    // The bitstream paths (DDDecoder, DTSDecoder): true when the packet was consumed as a
    // compressed stream and must not play as PCM. A packet no path consumed plays as PCM up to
    // its first IEC 61937 burst (BurstDetector) and as silence from there on.
    bool decodeDD(std::int32_t sampleFrameCount, void* samples, std::uint16_t boost);
    bool decodeDTS(std::int32_t sampleFrameCount, void* samples, std::uint16_t boost);

    audio_out::AudioOutput& output_;
    // The capture source registered with, whose slot the destructor clears. Main thread.
    DeckLinkCapture* capture_ = nullptr;
    bool outputInitialized_ = false; // main thread, construction and destruction only

    // Set during construction (main thread); used by the capture thread afterwards, published
    // to it by the registration that precedes the start of capture.
    audio_out::StreamHandle bStream_ = 0;
    audio_out::StreamHandle dtsStream_ = 0;
    audio_out::StreamHandle exStream_ = 0;
    // Capture thread only.
    bool bStreamStarted_ = false;
    // Written on the main thread, read once per packet on the capture thread. Relaxed: each is
    // a setting of its own, and nothing else is published through it.
    std::atomic<bool> expandStereo_{false};
    // Main thread only.
    bool muted_ = false;
    // Written on the main thread, read once per packet on the capture thread (relaxed).
    std::atomic<bool> dtsDecoding_{false};
    std::atomic<bool> ddDecoding_{false};
    // Interleaved channels of a capture packet. Constant after construction.
    const std::int32_t channels_ = 2;
    // Main thread only.
    float volume_ = 0.75f;
    // Written on the main thread, read once per packet on the capture thread (relaxed).
    std::atomic<std::uint16_t> boostFactor_{1};
    // The window (one 32-bit value, lock-free). Written on the main thread, read once per packet
    // on the capture thread (relaxed: nothing else is published through it).
    std::atomic<SoundBufferWindow> window_{SoundBufferWindow()};
    // The six-channel stream's block output and the two bitstream paths, which own the
    // decoder states (libdca's and liba52's). Made on the main thread by construction, after
    // the streams play; used by the capture thread only; freed after the output is released.
    std::unique_ptr<SurroundOutput> surroundOutput_;
    std::unique_ptr<DTSDecoder> dtsDecoder_;
    std::unique_ptr<DDDecoder> ddDecoder_;
    // The IEC 61937 bursts in the packets, whichever decoder is on. Capture thread only.
    BurstDetector burstDetector_;
    // Made on the main thread; rewritten on the capture thread and drawn on the main thread
    // through the text's own guard.
    std::shared_ptr<StaticText> statusText_;
};

} // namespace lumo
