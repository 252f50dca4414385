/*
 * Runs one capture device from opening to teardown and passes its pictures and sound on.
 * Construction walks from iterator to device to input, settles the mode, enables video and audio
 * and registers this object as the callback, so start has only the streams left to start. From
 * then on the driver's thread enters at VideoInputFrameArrived, which either drops the callback or
 * sends it through deliver to the listener slots. Meanwhile the main thread polls takeSourceNews,
 * which turns the device's status into text. An exception caught on the driver's thread crosses to
 * the main thread in captureFailure_. Teardown stops the streams before it releases the
 * interfaces.
 */
#include "capture/DeckLinkCapture.h"

#include "base/FrameTrace.h"
#include "base/RTAssert.h"
#include "base/stuff.h"
#include "capture/CaptureModes.h"
#include "platform/decklink/SignalFormat.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace lumo {

using namespace decklink;

DeckLinkCapture::DeckLinkCapture(BMDDisplayMode mode, bool audioDisabled, bool autoMode)
    : audioDisabled_(audioDisabled) {
    // A constructor that throws never has its destructor run, so whatever open obtained before it
    // failed must be released here.
    try {
        open(mode, autoMode);
    } catch (const RTAssertException&) {
        releaseInterfaces();
        throw std::runtime_error("Error during DeckLinkCapture initialization.");
    } catch (...) {
        // Anything but a failed check, such as std::bad_alloc, keeps its own type on the way out.
        releaseInterfaces();
        throw;
    }
}

BMDDisplayMode DeckLinkCapture::detectedMode(BMDDisplayMode fallback) {
    BMDDisplayMode detected = 0;
    const HRESULT result = input_->GetDetectedDisplayMode(&detected);
    // A mode counts as detected only when the table of capture modes knows it too; S_OK with an
    // unknown code ends in the fallback like a failed call.
    if (result == S_OK && findCaptureMode(detected) != nullptr) {
        logText(formatString("-mode=auto: the source sends %s.\n",
                             std::string(displayModeName(detected)).c_str()));
        return detected;
    }
    warning(formatString("-mode=auto: the device cannot say what its source sends now (%s); "
                         "starting in %s.",
                         result == S_FALSE ? "no signal, or a size and rate of no mode"
                                           : "it does not tell",
                         std::string(displayModeName(fallback)).c_str()));
    return fallback;
}

std::string DeckLinkCapture::modesMadeHint() {
    std::string made;
    for (const CaptureMode& mode : kCaptureModes) {
        // Declared inside the loop so that one mode's answer cannot stand in for the next one's.
        BMDDisplayModeSupport support = bmdDisplayModeNotSupported;
        if (input_->DoesSupportVideoMode(mode.code, bmdFormat8BitYUV, bmdVideoInputFlagDefault,
                                         &support, nullptr) == S_OK &&
            support != bmdDisplayModeNotSupported) {
            made.append(made.empty() ? "" : ", ").append(mode.commandLineName);
        }
    }
    // The empty string tells open that there is no list to show, so it reports the refused mode
    // without a hint.
    return made.empty() ? made
                        : "This device makes: " + made + " (start with -mode=NAME or -mode=auto).";
}

void DeckLinkCapture::open(BMDDisplayMode mode, bool autoMode) {
    iterator_ = CreateDeckLinkIteratorInstance();
    RT_ASSERT("Capture", iterator_ != nullptr, "pDeckLinkIterator != NULL",
              "Failed to create DeckLinkIterator instance.\nTry updating your Blackmagic "
              "software.");

    // Next is called once, so the first device listed is the one used, however many are installed.
    RT_ASSERT("Capture", (iterator_->Next(&device_) == S_OK) && (device_ != nullptr),
              "(pDeckLinkIterator->Next(&pDeckLink) == S_OK) && (pDeckLink != NULL)",
              "Failed to get DeckLink instance.");

    RT_ASSERT("Capture", device_->GetModelName(&modelName_) == S_OK,
              "pDeckLink->GetModelName(&modelName) == S_OK", "Failed to get model name.");
    logTextWide(L"Found " + modelName_ + L" capture hardware.\n");

    RT_ASSERT(
        "Capture",
        (device_->QueryInterface(IID_IDeckLinkInput, reinterpret_cast<void**>(&input_)) == S_OK) &&
            (input_ != nullptr),
        "(pDeckLink->QueryInterface(IID_IDeckLinkInput, (void**)&pDeckLinkInput) == S_OK) "
        "&& (pDeckLinkInput != NULL)",
        "Failed to get DeckLink video input interface.");

    // Needs input_, which detectedMode asks, and comes before the support query so that a detected
    // mode is checked like one given by the caller.
    if (autoMode) {
        mode = detectedMode(mode);
    }
    BMDDisplayModeSupport support = 0;
    RT_ASSERT("Capture",
              input_->DoesSupportVideoMode(mode, bmdFormat8BitYUV, bmdVideoInputFlagDefault,
                                           &support, nullptr) == S_OK,
              "pDeckLinkInput->DoesSupportVideoMode(mode, bmdFormat8BitYUV, "
              "bmdVideoInputFlagDefault, &support, NULL) == S_OK",
              "Failed querying display mode support.");
    // The query above can succeed and still answer no, which is why the answer is checked apart
    // from the result code.
    if (support == bmdDisplayModeNotSupported) {
        // The modes it does make, where there are any, after the report.
        const std::string made = modesMadeHint();
        constexpr const char* kCheck = "support != bmdDisplayModeNotSupported";
        constexpr const char* kMessage = "Requested display mode not supported.";
        if (made.empty()) {
            failAssertion("Capture", __LINE__, kCheck, kMessage);
        }
        failAssertionWithHint("Capture", __LINE__, kCheck, kMessage, made);
    }

    std::string line = "Display mode ";
    line.append(displayModeName(mode)).append(", 8 bit YUV supported.");
    // A mode the device reaches by converting is accepted like a native one; only the log tells
    // them apart.
    if (support == bmdDisplayModeSupportedWithConversion) {
        line.append(" (with conversion)");
    }
    line.append(".\n");
    logText(line);

    RT_ASSERT("Capture",
              input_->EnableVideoInput(mode, bmdFormat8BitYUV, bmdVideoInputFlagDefault) == S_OK,
              "pDeckLinkInput->EnableVideoInput(mode, bmdFormat8BitYUV, "
              "bmdVideoInputFlagDefault) == S_OK",
              "Failed to enable video input.");

    if (!audioDisabled_) {
        RT_ASSERT("Capture",
                  input_->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger,
                                           2) == S_OK,
                  "pDeckLinkInput->EnableAudioInput(bmdAudioSampleRate48kHz, "
                  "bmdAudioSampleType16bitInteger, 2) == S_OK",
                  "Failed to enable audio input.");
        logText("Enabled Audio, 16 bit @ 48KHz\n");
    }

    RT_ASSERT("Capture", input_->SetCallback(this) == S_OK,
              "pDeckLinkInput->SetCallback(this) == S_OK",
              "Failed to register capturing callback function.");

    // What the device can say of its source beyond its frames (no signal, its shape), if
    // anything; a device without it simply has nothing to show.
    mode_ = mode;
    void* status = nullptr;
    // Not an assertion, because this interface is optional: without it sourceStatus_ stays null
    // and takeSourceNews returns false at once.
    if (input_->QueryInterface(IID_IDeckLinkSourceStatus, &status) == S_OK && status != nullptr) {
        sourceStatus_ = static_cast<IDeckLinkSourceStatus*>(status);
    }
}

// Releases in the reverse of the order in which open obtained the interfaces. Each pointer is
// tested and then set to null, so this works after an open that failed halfway and does nothing
// when called again.
void DeckLinkCapture::releaseInterfaces() noexcept {
    if (sourceStatus_ != nullptr) {
        sourceStatus_->Release();
        sourceStatus_ = nullptr;
    }
    if (input_ != nullptr) {
        input_->Release();
        input_ = nullptr;
    }
    if (device_ != nullptr) {
        device_->Release();
        device_ = nullptr;
    }
    if (iterator_ != nullptr) {
        iterator_->Release();
        iterator_ = nullptr;
    }
}

DeckLinkCapture::~DeckLinkCapture() {
    // An exception leaving a destructor would end the process, and stop raises one when the driver
    // refuses.
    try {
        stop();
    } catch (const RTAssertException&) {
        // The report is written; a destructor has nobody to raise it to.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A stop that failed, here or before, may have left the driver calling back: try again.
    if (streamsMayRun_) {
        // Calls stopStreams directly: stop has already cleared running_ by the time it fails, so a
        // second stop would return without trying.
        try {
            stopStreams();
        } catch (const RTAssertException&) {
        }
    }
    // Still refused: no callback may reach this object once it has gone.
    if (streamsMayRun_ && input_ != nullptr) {
        // The flag is tested again because an exception above need not mean running streams:
        // stopStreams clears it before it disables the video input, and a failure of that later
        // step skips this.
        input_->SetCallback(nullptr);
    }
    releaseInterfaces();
}

void DeckLinkCapture::start() {
    // Set before the attempt, so that a stop after a failed start still reaches the driver.
    running_ = true;
    streamsMayRun_ = true; // also when starting fails: it may have started them in part
    RT_ASSERT("Capture", input_->StartStreams() == S_OK, "pDeckLinkInput->StartStreams() == S_OK",
              "Error starting capture stream.");
}

void DeckLinkCapture::stop() {
    if (!running_) {
        return;
    }
    // Cleared before the attempt, so stop tries only once for each start. A refusal is remembered
    // in streamsMayRun_, which the destructor looks at.
    running_ = false;
    stopStreams();
}

void DeckLinkCapture::stopStreams() {
    RT_ASSERT("Capture", input_->StopStreams() == S_OK, "pDeckLinkInput->StopStreams() == S_OK",
              "Error stopping capture stream.");
    streamsMayRun_ = false;
    // Takes back what open enabled; start does not enable the input again.
    RT_ASSERT("Capture", input_->DisableVideoInput() == S_OK,
              "pDeckLinkInput->DisableVideoInput() == S_OK", "Error disabling video input.");
}

bool DeckLinkCapture::takeSourceNews(SourceNews& news) {
    news.lines.clear();
    news.statusChanged = false;
    if (sourceStatus_ == nullptr) {
        return false;
    }
    // The generation is a change counter: while it equals the one seen last, the status is not
    // read at all.
    const std::uint64_t generation = sourceStatus_->GetStatusGeneration();
    if (generation == statusGeneration_) {
        return false;
    }
    // Stored before the status is read, and taken from before the read, so a change arriving in
    // between shows as a new generation on the next call. A read that fails is not repeated until
    // the generation moves again.
    statusGeneration_ = generation;
    SourceStatus status;
    // Lines may have been filled in even though the status could not be read; they are still news,
    // but statusChanged stays false.
    if (sourceStatus_->GetSourceStatus(&status, &news.lines) != S_OK) {
        return !news.lines.empty();
    }
    // Must come before the move below, which empties status.
    describeShape(status, news.lines);
    news.status = std::move(status);
    news.statusChanged = true;
    return true;
}

// Compares the source's rate with the mode's and words the outcome as same rate, whole multiple or
// neither. Only the third case can end with advice to start in another mode.
void DeckLinkCapture::describeShape(const SourceStatus& status, std::vector<std::string>& lines) {
    const SignalFormat* format = findSignalFormat(mode_);
    // A zero in either part means no usable rate, and would also make the divisions below
    // meaningless.
    if (status.rateNumerator == 0 || status.rateDenominator == 0 || format == nullptr) {
        return;
    }
    const double source = static_cast<double>(status.rateNumerator) / status.rateDenominator;
    const double shown = static_cast<double>(format->rateNumerator) / format->rateDenominator;
    // The tolerance is relative, one part in ten thousand. At 60 Hz that is 0.006, so 5994/100 and
    // 60000/1001 count as the same rate, while 60000/1001 and 60 differ by about 0.06 and do not.
    const bool sameRate = std::abs(source - shown) < shown * 1e-4;
    // A mode at a whole multiple of the source's rate shows every picture the same number of
    // times: as good as the source's own rate.
    const double times = shown / source;
    const long whole = std::lround(times);
    // For 30 shown at 60, times is 2 and the test holds. For 24 at 60 it is 2.5, which rounds to 3
    // and misses by 0.5; for 30000/1001 at 60 it is 2.002, which misses by 0.002 where 0.0002 is
    // allowed. Asking for at least 2 rules out modes slower than the source.
    const bool multiple = !sameRate && whole >= 2 && std::abs(times - whole) < times * 1e-4;
    std::string line = "source " + rateText(source) +
                       (status.interlaced && status.oneFieldAFrame ? " fields a second" : " Hz") +
                       (status.interlaced && !status.oneFieldAFrame ? " interlaced" : "") +
                       " shown at " + rateText(shown) + " Hz: ";
    const std::string each =
        formatString("each %s shown %s", status.interlaced ? "picture" : "frame",
                     whole == 2 ? "twice" : formatString("%ld times", whole).c_str());
    if (status.interlaced) {
        line += status.oneFieldAFrame ? "deinterlaced, one field a frame"
                                      : "deinterlaced, one picture a frame";
        if (multiple) {
            line += ", " + each;
        } else if (!sameRate) {
            line += source < shown ? ", pictures repeated" : ", pictures dropped";
        }
    } else if (sameRate) {
        line += "as it comes";
    } else if (multiple) {
        line += each;
    } else if (status.live) {
        line += "delivered as it arrives, so motion is uneven";
    } else {
        line += source < shown ? "frames repeated" : "frames dropped";
    }
    const CaptureMode* best = findCaptureMode(status.bestMode);
    // No advice when the rates already fit, when the device names no known mode, or when its best
    // mode is the one running.
    if (!sameRate && !multiple && best != nullptr && best->code != mode_) {
        line.append("; start with -mode=").append(best->commandLineName);
    }
    // The status can change in ways that leave this sentence as it was; then it is neither logged
    // nor shown again, though takeSourceNews still reports the change.
    if (line == shapeLine_) {
        return;
    }
    shapeLine_ = line;
    logText(toUtf8(modelName_) + ": " + line + ".\n");
    lines.push_back(line);
}

HRESULT DeckLinkCapture::QueryInterface(REFIID, void** object) {
    if (object != nullptr) {
        *object = nullptr;
    }
    try {
        // This check always fails, and the exception it raises is caught right below so that there
        // is one to hand over. Once it is pending, VideoInputFrameArrived delivers nothing more.
        RT_ASSERT("Capture", false, "0", "Fatal.");
    } catch (...) {
        captureFailure_.handOver(std::current_exception());
    }
    return E_NOINTERFACE;
}

// Only warns: mode_ and the enabled input stay as open set them.
HRESULT DeckLinkCapture::VideoInputFormatChanged(BMDVideoInputFormatChangedEvents,
                                                 IDeckLinkDisplayMode*,
                                                 BMDDetectedVideoInputFormatFlags) {
    warning("Input Format changed! Not implemented.");
    return S_OK;
}

HRESULT DeckLinkCapture::VideoInputFrameArrived(IDeckLinkVideoInputFrame* videoFrame,
                                                IDeckLinkAudioInputPacket* audioPacket) {
    // Latency rule, before any buffer is touched: a frame with newer ones waiting behind it is
    // dropped together with its audio. The result code is not looked at.
    std::uint32_t waitingFrames = 0;
    // The count starts at 0, so a query that writes nothing leaves the callback to be delivered.
    input_->GetAvailableVideoFrameCount(&waitingFrames);
    // Traced before the drop is decided, so dropped frames appear in the trace too.
    if (trace::enabled() && videoFrame != nullptr) {
        traceArrival(videoFrame, waitingFrames);
    }
    if (waitingFrames > 0) {
        return S_OK;
    }
    // After a failure nothing more is delivered; the main thread is about to end the program.
    if (captureFailure_.pending()) {
        return S_OK;
    }
    // A failure must not pass into the driver's code: it is handed over to the main thread.
    try {
        deliver(videoFrame, audioPacket);
    } catch (...) {
        captureFailure_.handOver(std::current_exception());
    }
    return S_OK;
}

void DeckLinkCapture::traceArrival(IDeckLinkVideoInputFrame* videoFrame,
                                   std::uint32_t waitingFrames) noexcept {
    // A scale every mode's rate divides, so that time / duration is the frame number.
    constexpr BMDTimeScale kTimeScale = kModeTimeScale;
    BMDTimeValue time = 0;
    BMDTimeValue duration = 0;
    std::uint64_t frame = 0;
    // Guards the division and the cast to unsigned. A time of 5000 with a duration of 1000 gives
    // frame 5; a frame without a usable time is traced as 0.
    if (videoFrame->GetStreamTime(&time, &duration, kTimeScale) == S_OK && duration > 0 &&
        time >= 0) {
        frame = static_cast<std::uint64_t>(time / duration);
    }
    trace::setCurrentDeviceFrame(frame);
    trace::record(trace::Event::Arrive, frame);
    if (waitingFrames > 0) {
        trace::record(trace::Event::DropLate, frame, waitingFrames);
    }
}

// Picture first, then sound, each only if the callback brought it. A failure raised for the
// picture leaves the packet undelivered and is caught in VideoInputFrameArrived.
void DeckLinkCapture::deliver(IDeckLinkVideoInputFrame* videoFrame,
                              IDeckLinkAudioInputPacket* audioPacket) {
    if (videoFrame != nullptr) {
        void* buffer = nullptr;
        RT_ASSERT("Capture", videoFrame->GetBytes(&buffer) == S_OK,
                  "videoFrame->GetBytes(&buffer) == S_OK", "Error getting frame buffer pointer.");
        // The picture with its layout and colour (its planes, the first at buffer), handed on
        // as it lies.
        FramePlanes planes;
        RT_ASSERT("Capture", videoFrame->GetPlanes(&planes) == S_OK,
                  "videoFrame->GetPlanes(&planes) == S_OK", "Error getting frame buffer pointer.");
        // Capturing planes by reference works because the slot runs the call before it returns.
        frameListener_.call([&planes](FrameListener& listener) { listener.onFrame(planes); });
    }
    if (audioDisabled_) {
        return;
    }
    if (audioPacket != nullptr) {
        // Counts sample frames, one sample for each channel: with 16-bit stereo each takes 4
        // bytes, so 800 of them, a sixtieth of a second at 48 kHz, are 3200 bytes.
        const long sampleFrameCount = audioPacket->GetSampleFrameCount();
        void* audioBuffer = nullptr;
        RT_ASSERT("Capture", audioPacket->GetBytes(&audioBuffer) == S_OK,
                  "audioPacket->GetBytes(&audioBuffer) == S_OK",
                  "Error getting audio data buffer.");
        audioListener_.call([sampleFrameCount, audioBuffer](AudioListener& listener) {
            listener.onAudio(static_cast<std::int32_t>(sampleFrameCount), audioBuffer);
        });
    }
}

} // namespace lumo
