// The media device's set-up: the device and its input as the capture source sees them, the
// set-up calls that open the source and choose the mode, and the start and stop of the stream
// threads (MediaReader.cpp, MediaDecoder.cpp, MediaDelivery.cpp). Controlling thread.
#include "platform/decklink/media/MediaDevice.h"

#include "base/RTAssert.h"
#include "base/stuff.h"
#include "platform/decklink/InputDevice.h"
#include "platform/decklink/media/MediaVideoConverter.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <pthread.h>
#include <time.h>
#include <utility>

namespace lumo::decklink {
namespace {

// Raised by the MediaInput constructor, lowered by its destructor, and also passed to InputDevice
// when the device is created. Relaxed order is enough, because no other data is published through
// the number.
std::atomic<std::size_t> liveObjects{0};

// Compares with a relative tolerance, so that two ways of writing one rate agree while
// neighbouring rates stay apart. 2997/100 against a mode of 30000/1001 differs by 0.00003, within
// the 0.003 allowed; 30/1 differs by 0.03 and does not match. A source whose rate is unknown (zero
// or negative terms) matches no mode.
bool sameRate(AVRational rate, const SignalFormat& format) {
    if (rate.num <= 0 || rate.den <= 0) {
        return false;
    }
    const double source = av_q2d(rate);
    const double mode = static_cast<double>(format.rateNumerator) / format.rateDenominator;
    return std::abs(source - mode) < mode * 1e-4;
}
// The sound of a separate audio input, for the log.
std::string describeSound(const MediaSource& source) {
    const AVStream* audio = source.audioStream();
    if (audio == nullptr) {
        return "no sound";
    }
    const AVCodecParameters& p = *audio->codecpar;
    return formatString("sound %s %d Hz %d channels", avcodec_get_name(p.codec_id), p.sample_rate,
                        p.ch_layout.nb_channels);
}

// Opens a source for the set-up calls, within the open timeout. Says why when it cannot be
// opened (a warning, so that after the start-up's report standard error repeats the reason) and
// when it ignores options. When only its sound is wanted, a source without sound counts as not
// opened.
MediaSource::Opened openForSetUp(const MediaInputSpec& input, bool wantVideo, bool wantAudio,
                                 MediaInterrupt& interrupt) {
    // Armed just before the open and put back to INT64_MAX right after it. The interrupt belongs
    // to the input and stays with the source, so a deadline left in place would cut off later
    // reads.
    interrupt.deadlineNs.store(steadyNowNs() + MediaInput::kOpenTimeoutNs,
                               std::memory_order_relaxed);
    MediaSource::Opened opened = MediaSource::open(input, wantVideo, wantAudio, interrupt);
    interrupt.deadlineNs.store(INT64_MAX, std::memory_order_relaxed);
    // Replacing the result also closes the source that was opened, so callers have a single
    // failure to test for: a null source. The text must stay the one sayNeverOpens compares with.
    if (!wantVideo && opened.source && opened.source->audioStream() == nullptr) {
        opened = {nullptr, "no audio stream"};
    }
    if (!opened.source) {
        warning(formatString("Media source \"%s\" cannot be opened: %s.", input.text.c_str(),
                             opened.error.c_str()));
        return opened;
    }
    if (!opened.source->unusedOptions().empty()) {
        warning(formatString("Media source \"%s\" does not take the option(s) %s; ignored.",
                             input.text.c_str(), opened.source->unusedOptions().c_str()));
    }
    return opened;
}

// A source that will never open (a file that is not there, or not a video) ends start-up: its
// cause and the fix go to standard error at once, before the report of the failed start, so
// that they are the first thing the user reads. option: how the source is named ("media:" or
// "audio=").
void sayNeverOpens(const MediaInputSpec& input, const std::string& error, const char* option) {
    std::string fix;
    // The cause is recognised by its text alone. If the wording of an error changes where it is
    // produced, the comparison here fails silently and the user gets the general advice of the
    // last branch.
    if (error == ffmpegErrorText(AVERROR(ENOENT))) {
        fix = formatString("Check the path after \"%s\" in LUMO_DEVICES: no such file.", option);
    } else if (error == "no video stream" || error == "no audio stream") {
        fix = formatString("It holds %s; name one that does after \"%s\" in LUMO_DEVICES.",
                           error == "no video stream" ? "no picture" : "no sound", option);
    } else {
        fix = formatString("Name a file, stream or device FFmpeg can read after \"%s\" in "
                           "LUMO_DEVICES.",
                           option);
    }
    writeStandardError(formatString("Lumo cannot use the media source \"%s\": %s. %s\n",
                                    input.text.c_str(), error.c_str(), fix.c_str()));
}

} // namespace

std::size_t liveMediaObjects() {
    return liveObjects.load(std::memory_order_relaxed);
}

// ---- Device ---------------------------------------------------------------------------------

IDeckLink* createMediaDevice(const DeviceOptions& options) {
    return InputDevice<MediaInput>::create(options, liveObjects);
}

// ---- Input -----------------------------------------------------------------------------------

MediaInput* MediaInput::create(const DeviceOptions& options) {
    return new MediaInput(options);
}

// The options must carry a media spec, which is dereferenced here unchecked. The later
// initialisers read the member deviceOptions_, not the parameter, so it has to be declared before
// spec_ and queueCapacity_. A queue capacity of 0 becomes 1.
MediaInput::MediaInput(const DeviceOptions& options)
    : deviceOptions_(options)
    , spec_(*deviceOptions_.media)
    , queueCapacity_(std::max<std::size_t>(1, deviceOptions_.queueCapacity)) {
    routeFFmpegMessagesToLog();
    liveObjects.fetch_add(1, std::memory_order_relaxed);
}

MediaInput::~MediaInput() {
    // The threads use the members, and destroying a std::thread that is still joinable ends the
    // program, so they are joined before anything is torn down. As this joins the delivery thread
    // too, the last reference must not be released from within a capture callback.
    stopThreads();
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

void MediaInput::record(const char* call) {
    if (deviceOptions_.callLog) {
        deviceOptions_.callLog->record(call);
    }
}

HRESULT MediaInput::QueryInterface(REFIID iid, void** object) {
    // The status interface is answered here because queryOwn is only told of IDeckLinkInput. The
    // cast matters: the caller gets a void pointer and must find the IDeckLinkSourceStatus part of
    // the object behind it. A null object pointer goes on to queryOwn.
    if (iid == IID_IDeckLinkSourceStatus && object != nullptr) {
        AddRef();
        *object = static_cast<IDeckLinkSourceStatus*>(this);
        return S_OK;
    }
    return queryOwn<IDeckLinkInput>(this, iid, IID_IDeckLinkInput, object);
}

HRESULT MediaInput::GetSourceStatus(SourceStatus* status, std::vector<std::string>* notices) {
    if (status == nullptr || notices == nullptr) {
        return E_POINTER;
    }
    status_.take(*status, *notices);
    return S_OK;
}

void MediaInput::report(const std::string& text) {
    warning(text);
    status_.post(text);
}

void MediaInput::note(const std::string& text) {
    logText(text + "\n");
    status_.post(text);
}

ULONG MediaInput::AddRef() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG MediaInput::Release() {
    // Recorded before the count drops: once this reference is given up, another thread may release
    // the last one and delete the object. For the same reason only the local left is used
    // afterwards.
    record("Release(input)");
    // The release half publishes this thread's writes, and the acquire half lets the thread that
    // reaches zero see those of all the others before it runs the destructor.
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}
// ---- Input: set-up --------------------------------------------------------------------------

bool MediaInput::probeVideo() {
    // True means that set-up may go on, not that a source is open: after absentAtSetUp has
    // accepted a missing source, probed_ is still null and callers must test it. Each outcome is
    // remembered (probed_, absentReason_ or probeFailed_), so a series of set-up calls opens the
    // source once and prints its failure once.
    if (probed_ || absentReason_) {
        return true;
    }
    if (probeFailed_) {
        return false;
    }
    // The source keeps the interrupt for its lifetime: the input's own.
    lastOpenNs_ = steadyNowNs();
    // Sound is asked of this source only when no separate audio input is named.
    MediaSource::Opened opened = openForSetUp(spec_.video, true, !spec_.audio, videoInterrupt_);
    if (!opened.source) {
        return absentAtSetUp(opened.error);
    }
    // An explicit setting wins over the guess. This has to come before the next line, which moves
    // the source out of opened.
    live_ = spec_.live.value_or(opened.source->looksLive());
    probed_ = std::move(opened.source);
    return true;
}

// The result becomes probeVideo's own: false for a source that can never open, true for one that
// may still appear.
bool MediaInput::absentAtSetUp(const std::string& reason) {
    if (!mayComeLater(spec_.video)) {
        probeFailed_ = true;
        sayNeverOpens(spec_.video, reason, "media:");
        return false;
    }
    // Not there yet: the streams start without signal, and the reader keeps trying.
    absentReason_ = reason;
    // With no source to ask, live is assumed unless the spec says otherwise. StartStreams sizes
    // the sound buffers by this, before the source has been seen.
    live_ = spec_.live.value_or(true);
    status_.update([&](SourceStatus& status) {
        status.noSignal =
            formatString("No signal: %s (%s)", spec_.video.text.c_str(), reason.c_str());
    });
    return true;
}

BMDDisplayModeSupport MediaInput::supportFor(BMDDisplayMode mode, BMDPixelFormat format) {
    const SignalFormat* signal = findSignalFormat(mode);
    // The order of the tests keeps an unknown mode or another pixel format from opening the source
    // at all, which could take up to the open timeout.
    if (signal == nullptr || format != bmdFormat8BitYUV || !probeVideo()) {
        return bmdDisplayModeNotSupported;
    }
    if (!probed_) {
        return bmdDisplayModeSupportedWithConversion; // no signal yet: whatever comes is converted
    }
    const AVCodecParameters& video = *probed_->videoStream()->codecpar;
    const bool sameShape = video.width == signal->width && video.height == signal->height &&
                           sameRate(probed_->frameRate(), *signal);
    // Such a mode is offered only when the source already has its exact size and rate. While the
    // source is absent this test is not reached, and the mode counts as supported with conversion.
    if (madeOnlyAsSent(mode) && !sameShape) {
        return bmdDisplayModeNotSupported;
    }
    const bool native =
        MediaVideoConverter::isCaptureFormat(video.format, video.width, video.height, signal->width,
                                             signal->height) &&
        sameRate(probed_->frameRate(), *signal);
    return native ? bmdDisplayModeSupported : bmdDisplayModeSupportedWithConversion;
}

HRESULT MediaInput::GetDetectedDisplayMode(BMDDisplayMode* mode) {
    record("GetDetectedDisplayMode");
    if (mode == nullptr) {
        return E_POINTER;
    }
    *mode = 0;
    // S_FALSE with a mode of 0 covers several cases alike: the source failed, is not there yet,
    // has no known frame rate, or bestSignalMode found nothing for it.
    if (!probeVideo() || !probed_) {
        return S_FALSE; // nothing there yet
    }
    const AVCodecParameters& video = *probed_->videoStream()->codecpar;
    const AVRational rate = probed_->frameRate();
    if (rate.num > 0 && rate.den > 0) {
        *mode = bestSignalMode(video.width, video.height, av_q2d(rate));
    }
    return *mode != 0 ? S_OK : S_FALSE;
}

HRESULT MediaInput::DoesSupportVideoMode(BMDDisplayMode mode, BMDPixelFormat format,
                                         BMDVideoInputFlags, BMDDisplayModeSupport* support,
                                         IDeckLinkDisplayMode** resultDisplayMode) {
    record("DoesSupportVideoMode");
    if (resultDisplayMode != nullptr) {
        *resultDisplayMode = nullptr; // no display-mode object is offered
    }
    if (support == nullptr) {
        return E_POINTER;
    }
    // While the streams run, the answer comes from the enabled mode alone. StartStreams has moved
    // probed_ to the reader, so supportFor could open the source a second time beside it.
    if (streamsRunning_) {
        *support = videoFormat_ && videoFormat_->mode == mode
                       ? bmdDisplayModeSupportedWithConversion
                       : bmdDisplayModeNotSupported;
        return S_OK;
    }
    *support = supportFor(mode, format);
    return S_OK;
}

HRESULT MediaInput::EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat format,
                                     BMDVideoInputFlags) {
    record("EnableVideoInput");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    if (supportFor(mode, format) == bmdDisplayModeNotSupported) {
        return E_FAIL;
    }
    // findSignalFormat cannot return null here, since supportFor has already refused every mode it
    // does not know.
    videoFormat_ = *findSignalFormat(mode);
    return S_OK;
}

HRESULT MediaInput::DisableVideoInput() {
    record("DisableVideoInput");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    videoFormat_.reset();
    pool_.clear();
    return S_OK;
}

HRESULT MediaInput::EnableAudioInput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType,
                                     std::uint32_t channelCount) {
    record("EnableAudioInput");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    // The rest of the class counts on this layout: the buffers are sized for two 16-bit samples
    // per sample frame.
    if (sampleRate != bmdAudioSampleRate48kHz || sampleType != bmdAudioSampleType16bitInteger ||
        channelCount != 2) {
        return E_INVALIDARG;
    }
    // A separate sound source is opened once, and found or awaited is remembered. A source that
    // can never open is not: the call fails with audioOn_ unchanged, and the next call opens it
    // again.
    if (spec_.audio && !audioProbed_ && !audioAbsent_) {
        lastAudioOpenNs_ = steadyNowNs();
        MediaSource::Opened opened = openForSetUp(*spec_.audio, false, true, audioInterrupt_);
        if (!opened.source) {
            if (!mayComeLater(*spec_.audio)) {
                sayNeverOpens(*spec_.audio, opened.error, "audio=");
                return E_FAIL;
            }
            audioAbsent_ = true; // tried again while the streams run
        } else {
            logText(formatString("Media source \"%s\": %s.\n", spec_.audio->text.c_str(),
                                 describeSound(*opened.source).c_str()));
            audioProbed_ = std::move(opened.source);
        }
    }
    audioOn_ = true;
    return S_OK;
}

HRESULT MediaInput::DisableAudioInput() {
    record("DisableAudioInput");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    audioOn_ = false;
    return S_OK;
}

HRESULT MediaInput::SetCallback(IDeckLinkInputCallback* newCallback) {
    record("SetCallback");
    // Pairs with the acquire loads on the delivery thread. No reference is taken here, and a
    // delivery that has already loaded the old pointer may still be calling it after this returns,
    // so the old callback must outlive that call.
    callback_.store(newCallback, std::memory_order_release);
    return S_OK;
}

HRESULT MediaInput::StartStreams() {
    record("StartStreams");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    if (!videoFormat_) {
        return E_FAIL;
    }
    const SignalFormat& format = *videoFormat_;
    const std::size_t cadence = maxAudioSampleFramesPerFrame(format);
    // A live frame may carry the sound of a longer stretch than one period.
    const std::size_t audioFrames = live_ ? 4 * cadence : cadence;
    // Beside a full queue this leaves one slot for the decoder to fill and one for the callback to
    // read: a capacity of 3 makes 5 slots.
    const std::size_t slotCount = queueCapacity_ + 2;
    pool_.clear();
    for (std::size_t i = 0; i < slotCount; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->video.resize(static_cast<std::size_t>(format.width) * format.height * 2);
        slot->audio.resize(audioOn_ ? audioFrames * 2 : 0);
        // The frame and the packet are built on the buffers' addresses, so both vectors must have
        // their final size by now and must not be resized later. The slot itself lives on the heap
        // and stays put while pool_ grows.
        slot->frame.emplace(slot->video.data(), format);
        slot->packet.emplace(slot->audio.data());
        pool_.push_back(std::move(slot));
    }
    ring_.reset(queueCapacity_, pool_);
    // deliverLiveSound takes its packet capacity from this size. It is left empty when no sound
    // ticks will run. The packet on the next line points into it, so the order of the two matters.
    liveSoundSamples_.assign(live_ && audioOn_ ? 4 * cadence * 2 : 0, 0);
    liveSoundPacket_.emplace(liveSoundSamples_.data());
    items_.clear();
    queuedPackets_ = 0;
    awaitKeyFrame_ = false;
    audio_ =
        std::make_unique<MediaAudioQueue>(kAudioQueueFrames, static_cast<std::int64_t>(cadence));
    liveSound_.reset();
    // Taken after the reset, so that the next start of the sound gives a different number, by
    // which deliverLiveSound knows to align its first read.
    liveSoundStarts_ = liveSound_.starts();
    produced_.store(0, std::memory_order_relaxed);
    delivered_.store(0, std::memory_order_relaxed);
    packetsRead_.store(0, std::memory_order_relaxed);
    lateSoundGapNs_.store(0, std::memory_order_relaxed);
    ring_.resetCounters();
    stopping_.store(false, std::memory_order_relaxed);
    videoInterrupt_.stop.store(false, std::memory_order_relaxed);
    audioInterrupt_.stop.store(false, std::memory_order_relaxed);
    streamsRunning_ = true;
    // Set before the delivery thread exists, because its sound ticks are counted from this moment.
    // Everything the threads read is in place by here; starting a thread makes these earlier
    // writes visible to it.
    startNs_ = steadyNowNs();

    delivery_ = std::thread([this] { deliverFrames(); });
    decoder_ = std::thread([this] { decode(); });
    // The reader becomes the owner of the opened source, and probed_ is left empty; an absent
    // source arrives as null. The time of the last open goes along with it.
    reader_ = std::thread([this, source = std::move(probed_)]() mutable {
        readVideo(std::move(source), lastOpenNs_);
    });
    if (audioOn_ && spec_.audio) {
        audioReader_ = std::thread([this, source = std::move(audioProbed_)]() mutable {
            readAudio(std::move(source), lastAudioOpenNs_);
        });
    }
    return S_OK;
}

void MediaInput::requestStop() {
    // The interrupts come first, so that a thread blocked inside FFmpeg gives up and gets to see
    // stopping_. Code that holds more than one of the three mutexes below must take them in this
    // same order, or it can deadlock with this function.
    videoInterrupt_.stop.store(true, std::memory_order_relaxed);
    audioInterrupt_.stop.store(true, std::memory_order_relaxed);
    // Set under each mutex, so that no thread checks the flag and then sleeps through it.
    {
        std::lock_guard queue(queueMutex_);
        std::lock_guard audio(audioMutex_);
        std::lock_guard ring(ring_.mutex());
        stopping_.store(true, std::memory_order_release);
    }
    queueChanged_.notify_all();
    audioRoom_.notify_all();
    ring_.wakeDelivery();
}

void MediaInput::stopThreads() {
    // Makes a second call harmless: the destructor runs this again after StopStreams.
    if (!reader_.joinable() && !decoder_.joinable() && !delivery_.joinable() &&
        !audioReader_.joinable()) {
        return;
    }
    requestStop();
    for (std::thread* thread : {&reader_, &audioReader_, &decoder_, &delivery_}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    // Only now, with every thread joined, may the queue be emptied without taking its mutex.
    ring_.threadsJoined();
    items_.clear();
    queuedPackets_ = 0;
}

HRESULT MediaInput::StopStreams() {
    record("StopStreams");
    // Refused before anything is changed, so the streams simply go on; the callback has to leave
    // the stop to another thread.
    if (ring_.onDeliveryThread()) {
        return E_FAIL; // a thread cannot join itself
    }
    stopThreads();
    // Cleared last: until the threads are gone, the set-up calls that would change the mode or
    // free the pool keep being refused.
    streamsRunning_ = false;
    return S_OK;
}

HRESULT MediaInput::GetAvailableVideoFrameCount(std::uint32_t* availableFrameCount) {
    if (availableFrameCount == nullptr) {
        return E_POINTER;
    }
    // Called by the capture callback from within a delivery: a callback of sound alone has no
    // frame behind it (only the delivery thread sets the flag, and reads it here).
    *availableFrameCount = ring_.onDeliveryThread() && deliveringSoundOnly_ ? 0 : ring_.available();
    return S_OK;
}

// Reads the CPU clock of the reader thread, which counts time spent running and not time spent
// waiting for packets. The separate audio reader is not included. Gives 0 when there is no reader
// or its clock cannot be read, so 0 is not proof of an idle thread.
std::int64_t MediaInput::readerCpuNanoseconds() const {
    if (!reader_.joinable()) {
        return 0;
    }
    clockid_t clock{};
    timespec time{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(reader_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &time) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(time.tv_sec) * kNsPerSecond + time.tv_nsec;
}
} // namespace lumo::decklink
