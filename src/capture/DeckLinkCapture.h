// The capture source: opens the first capture device in one fixed mode (8-bit YUV 4:2:2, and
// 48 kHz 16-bit stereo audio unless disabled) and hands every callback's frame (in the layout
// and colours its device delivers it in) and audio packet to its listeners, dropping every
// callback behind which newer frames already wait.
#pragma once

#include "base/FailureHandOver.h"
#include "capture/AudioListener.h"
#include "capture/FrameListener.h"
#include "capture/ListenerSlot.h"
#include "platform/decklink/DeckLinkAPI.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace lumo {

class DeckLinkCapture final : public decklink::IDeckLinkInputCallback {
public:
    // Finds the device, checks and enables the mode, enables audio unless disabled and
    // registers the callback; does not start the streams. A failed step writes its report,
    // releases what was obtained (input, device, iterator) and throws std::runtime_error
    // "Error during DeckLinkCapture initialization.". With autoMode the mode is the one the
    // device says its source sends now, `mode` where it cannot say (with a warning). A mode the
    // device does not make fails with a hint on standard error listing the modes it makes.
    DeckLinkCapture(decklink::BMDDisplayMode mode, bool audioDisabled, bool autoMode = false);
    // Stops, waits 100 ms for the driver to settle and, when the streams may still run (an
    // earlier stop failed), stops them again; if the driver still refuses, takes the callback
    // away from it. Then releases the device interfaces. Never throws: a failure to stop has
    // written its report already.
    ~DeckLinkCapture();

    DeckLinkCapture(const DeckLinkCapture&) = delete;
    DeckLinkCapture& operator=(const DeckLinkCapture&) = delete;

    // The mode the capture runs in (the one detected for -mode=auto). Main thread.
    decklink::BMDDisplayMode mode() const { return mode_; }

    void start();
    // Stops the streams and disables video input; does nothing unless started.
    void stop();

    // The listeners register by writing themselves here (`capture.frameListener() = this`)
    // and clear their slot in their destructors; from then on no callback reaches them. So the
    // capture source, built first, outlives its listeners. Main thread.
    ListenerSlot<FrameListener>& frameListener() { return frameListener_; }
    ListenerSlot<AudioListener>& audioListener() { return audioListener_; }

    // What the source has said for the user since the last call: lines to show, and its status
    // when that changed. Main thread, once per step: one atomic load when nothing changed.
    struct SourceNews {
        std::vector<std::string> lines; // oldest first
        bool statusChanged = false;
        decklink::SourceStatus status; // when statusChanged
    };
    // True when there is news (news is cleared first). A device that says nothing of its source
    // never has any.
    bool takeSourceNews(SourceNews& news);

    // Main thread: raises again a failure that a callback caught on the capture thread. The
    // presenter's step calls this so that such a failure ends the program in order.
    void raiseCaptureFailure() const { captureFailure_.raiseIfPending(); }
    bool captureFailed() const noexcept { return captureFailure_.pending(); }

    // IUnknown. The object is not reference-counted; its owner destroys it. QueryInterface is
    // a failed check that is handed over, never raised into the caller.
    decklink::HRESULT QueryInterface(decklink::REFIID iid, void** object) override;
    decklink::ULONG AddRef() override { return 1; }
    decklink::ULONG Release() override { return 0; }

    // IDeckLinkInputCallback, called on the driver's thread. They never throw.
    decklink::HRESULT
    VideoInputFormatChanged(decklink::BMDVideoInputFormatChangedEvents events,
                            decklink::IDeckLinkDisplayMode* newDisplayMode,
                            decklink::BMDDetectedVideoInputFormatFlags flags) override;
    decklink::HRESULT
    VideoInputFrameArrived(decklink::IDeckLinkVideoInputFrame* videoFrame,
                           decklink::IDeckLinkAudioInputPacket* audioPacket) override;

private:
    void open(decklink::BMDDisplayMode mode, bool autoMode);
    // The mode -mode=auto starts in: what the device says its source sends, else `fallback`.
    decklink::BMDDisplayMode detectedMode(decklink::BMDDisplayMode fallback);
    // "This device makes: 720p60, ..." for the hint of a refused mode; empty when it makes none.
    std::string modesMadeHint();
    void releaseInterfaces() noexcept;
    void stopStreams();
    void deliver(decklink::IDeckLinkVideoInputFrame* videoFrame,
                 decklink::IDeckLinkAudioInputPacket* audioPacket);
    // With the frame trace on: the arrival of the callback's frame under the device's frame
    // number (also kept for the frame listener's events), and its drop by the latency rule.
    void traceArrival(decklink::IDeckLinkVideoInputFrame* videoFrame,
                      std::uint32_t waitingFrames) noexcept;
    // The line that says what the mode does to the source, when that is new.
    void describeShape(const decklink::SourceStatus& status, std::vector<std::string>& lines);

    // Written by the main thread during construction only; the capture thread reads `input`
    // after the streams were started, which orders the writes before its reads.
    decklink::IDeckLinkIterator* iterator_ = nullptr;
    decklink::IDeckLink* device_ = nullptr;
    std::wstring modelName_;
    decklink::IDeckLinkInput* input_ = nullptr;
    // The input's report of its source, when it offers one; main thread only.
    decklink::IDeckLinkSourceStatus* sourceStatus_ = nullptr;
    decklink::BMDDisplayMode mode_ = 0;
    std::uint64_t statusGeneration_ = 0;
    std::string shapeLine_; // the last line said about the source's shape
    // Main thread only. `running_` follows start and stop; `streamsMayRun_` is set before the
    // streams are started and cleared only once the driver has stopped them.
    bool running_ = false;
    bool streamsMayRun_ = false;
    // Set by the constructor, read by the capture thread after start.
    const bool audioDisabled_;

    // Written by the main thread (registration, shutdown, the listeners' destructors) while
    // callbacks may run; read by the capture thread once per callback.
    ListenerSlot<FrameListener> frameListener_;
    ListenerSlot<AudioListener> audioListener_;

    // Failures caught on the capture thread, for the main thread to raise.
    FailureHandOver captureFailure_;
};

} // namespace lumo
