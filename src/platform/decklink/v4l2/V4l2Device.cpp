/*
 * Presents a V4L2 capture card as a DeckLink input. The caller's thread chooses a mode and starts
 * the streams; from then on the capture thread works the node, opens it again after a failure, and
 * calls the callback with the newest picture, or with black frames while there is no signal. A
 * mode must be enabled before StartStreams, and the settings can't change until StopStreams has
 * joined the thread. The two sides meet in a few atomics, an eventfd that ends the wait, and the
 * status board that lostSignal, gotSignal and describe keep up to date.
 */
#include "platform/decklink/v4l2/V4l2Device.h"

#include "base/FrameTrace.h"
#include "base/RTAssert.h"
#include "base/ThreadPriority.h"
#include "base/stuff.h"
#include "platform/decklink/InputDevice.h"
#include "platform/decklink/QueryInterface.h"
#include "platform/decklink/v4l2/V4l2Node.h"
#include "platform/decklink/v4l2/V4l2Picture.h"
#include "platform/decklink/v4l2/V4l2Sound.h"
#include "platform/decklink/v4l2/V4l2Spec.h"
#include "platform/decklink/v4l2/V4l2Sysfs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace lumo::decklink {
namespace {

// Shared with InputDevice, which gets it by reference in createV4l2Device; V4l2Input counts itself
// in its constructor and out in its destructor.
std::atomic<std::size_t> liveObjects{0};

// The reason the streams have no picture before the card's first frame: not said, as a card
// without signal would be.
constexpr const char* kStarting = "starting";
// Also compared with noSignalReason_, so that a later "no such file" from the retries doesn't
// replace it.
constexpr const char* kWentAway = "the card went away";

// Black in UYVY, limited range.
void fillBlack(std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        bytes[i] = 128;
        bytes[i + 1] = 16;
    }
}

V4l2Colours coloursOf(const V4l2Node::Streaming& streaming) {
    return {streaming.colorspace, streaming.ycbcrEncoding, streaming.quantization,
            streaming.transfer};
}

// Gives the first entry of the table that fits in size and rate, or null when none does. The
// table's rates are fractions, so 60000/1001 is compared as about 59.94.
const SignalFormat* bestModeFor(int width, int height, double hertz) {
    for (const SignalFormat& format : kSignalFormats) {
        if (format.width == width && format.height == height &&
            sameSignalRate(hertz,
                           static_cast<double>(format.rateNumerator) / format.rateDenominator)) {
            return &format;
        }
    }
    return nullptr;
}

// What a card that reports its signal's timings can stream: its formats at the signal's size
// only (such a card sends the picture as it comes and does not scale), at the rates it lists
// for that size, or the signal's own rate when it lists that size with none or not at all.
std::vector<V4l2Size> atSignalSize(const std::vector<V4l2Size>& offer, int width, int height,
                                   V4l2Rate rate) {
    std::vector<V4l2Size> sizes;
    std::vector<std::uint32_t> formats;
    for (const V4l2Size& size : offer) {
        if (std::find(formats.begin(), formats.end(), size.pixelFormat) == formats.end()) {
            formats.push_back(size.pixelFormat);
        }
        if (size.width == width && size.height == height && !size.rates.empty()) {
            sizes.push_back(size);
        }
    }
    // No format is listed with rates at the signal's size, so each pixel format seen is assumed to
    // come at that size and at the signal's rate. An offer of UYVY and NV12 at 1920x1080 alone,
    // with a 1280x720 signal at 50 Hz, becomes UYVY and NV12 at 1280x720 and 50 Hz.
    if (sizes.empty()) {
        for (const std::uint32_t format : formats) {
            sizes.push_back({format, width, height, {rate}});
        }
    }
    return sizes;
}

} // namespace

std::size_t liveV4l2Objects() {
    return liveObjects.load(std::memory_order_relaxed);
}

// Turns the configured name into a node's path. A name that starts with a slash is taken as the
// path itself, without a look at whether it exists; opening it will tell. Otherwise the candidates
// are opened in turn and the first whose card name matches, upper or lower case alike, wins. On
// failure the error lists the cards that could be opened.
std::optional<std::string> findV4l2Node(const std::string& name, std::string& error) {
    if (name.starts_with('/')) {
        return name;
    }
    const std::string wanted = lowerCase(name);
    std::vector<std::string> seen;
    for (const std::string& path : v4l2NodeCandidates()) {
        std::string ignored;
        std::unique_ptr<V4l2Node> node = V4l2Node::open(path, ignored);
        // A node that can't be opened has no name to compare, and one such node must not end the
        // search for the others.
        if (!node) {
            continue;
        }
        if (lowerCase(node->capabilities().card) == wanted) {
            return path;
        }
        seen.push_back("\"" + node->capabilities().card + "\"");
    }
    error = "no capture card of that name";
    if (!seen.empty()) {
        error += " (there are ";
        for (std::size_t i = 0; i < seen.size(); ++i) {
            error += (i == 0 ? "" : ", ") + seen[i];
        }
        error += ")";
    }
    return std::nullopt;
}

// ---- Device ---------------------------------------------------------------------------------

IDeckLink* createV4l2Device(const DeviceOptions& options) {
    return InputDevice<V4l2Input>::create(options, liveObjects);
}

// ---- Input: set-up ----------------------------------------------------------------------------

V4l2Input* V4l2Input::create(const DeviceOptions& options) {
    return new V4l2Input(options);
}

// deviceOptions_.v4l2 must be set, as it is dereferenced here without a test. The members are
// initialised from one another, so their order in the class must stay: options, spec, name.
V4l2Input::V4l2Input(const DeviceOptions& options)
    : deviceOptions_(options)
    , v4l2Spec_(*deviceOptions_.v4l2)
    , name_(v4l2Spec_.node) {
    routeFFmpegMessagesToLog(); // the MJPEG decoder's and libswscale's
    liveObjects.fetch_add(1, std::memory_order_relaxed);
}

V4l2Input::~V4l2Input() {
    // The thread uses node_ and the other members, so it has to be joined before any of them is
    // destroyed.
    stopThread();
    node_.reset();
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

void V4l2Input::record(const char* call) {
    if (deviceOptions_.callLog) {
        deviceOptions_.callLog->record(call);
    }
}

HRESULT V4l2Input::QueryInterface(REFIID iid, void** object) {
    // The object has more than one interface, so the pointer handed out must be that of the right
    // base, and it carries a reference of its own for the caller to release. Other interfaces are
    // left to queryOwn.
    if (iid == IID_IDeckLinkSourceStatus && object != nullptr) {
        AddRef();
        *object = static_cast<IDeckLinkSourceStatus*>(this);
        return S_OK;
    }
    return queryOwn<IDeckLinkInput>(this, iid, IID_IDeckLinkInput, object);
}

ULONG V4l2Input::AddRef() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG V4l2Input::Release() {
    record("Release(input)");
    // fetch_sub returns the count before the change, hence the subtraction. The acquire and
    // release order makes what other threads did with the object before their last Release visible
    // to the thread that deletes it.
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT V4l2Input::GetSourceStatus(SourceStatus* status, std::vector<std::string>* notices) {
    if (status == nullptr || notices == nullptr) {
        return E_POINTER;
    }
    status_.take(*status, *notices);
    return S_OK;
}

// Opens the card once for the set-up calls and notes what it offers. An absent card is no failure:
// the result is still true, node_ stays empty, and the reason is kept for the capture thread,
// which makes the further tries.
bool V4l2Input::probe() {
    if (probed_) {
        return true;
    }
    // Set before the attempt, so that a failed one counts too and the warning below isn't repeated
    // at each question about a mode.
    probed_ = true;
    std::string error;
    const std::optional<std::string> path = findV4l2Node(name_, error);
    if (path) {
        node_ = V4l2Node::open(*path, error);
        nodePath_ = *path;
    }
    if (!node_) {
        // Not there yet (a card plugged in later, a node that appears when the console wakes):
        // the streams start without signal and keep trying.
        absentReason_ = error;
        // What usually mends it, after the cause.
        const char* hint = error == std::strerror(EACCES)
                               ? " (the node's group, usually \"video\", must include you)"
                               : " (lumo -list-devices lists the cards there are)";
        warning(formatString("Capture card \"%s\" cannot be opened: %s; waiting for it%s.",
                             name_.c_str(), error.c_str(), hint));
        status_.update([&](SourceStatus& status) {
            status.noSignal = formatString("No signal: %s (%s)", name_.c_str(), error.c_str());
            status.live = true;
        });
        return true;
    }
    // Any size: the mode's own when the node's sizes are a range.
    offer_ = node_->offer(1920, 1080);
    std::string formats;
    for (const V4l2Size& size : offer_) {
        std::string rates;
        for (const V4l2Rate& rate : size.rates) {
            rates += (rates.empty() ? "" : "/") + rateText(rate.hertz());
        }
        formats += formatString("%s%s %dx%d@%s", formats.empty() ? "" : ", ",
                                fourccText(size.pixelFormat).c_str(), size.width, size.height,
                                rates.c_str());
    }
    logText(formatString("Capture card \"%s\" at %s (%s, %s) offers %s.\n",
                         node_->capabilities().card.c_str(), path->c_str(),
                         node_->capabilities().driver.c_str(), node_->capabilities().bus.c_str(),
                         formats.empty() ? "nothing" : formats.c_str()));
    return true;
}

BMDDisplayModeSupport V4l2Input::supportFor(BMDDisplayMode mode, BMDPixelFormat format) {
    const SignalFormat* signal = findSignalFormat(mode);
    // probe comes last, so a mode or pixel format that is refused anyway doesn't open the card.
    if (signal == nullptr || format != bmdFormat8BitYUV || !probe()) {
        return bmdDisplayModeNotSupported;
    }
    if (!node_) {
        return bmdDisplayModeSupportedWithConversion; // no card yet: whatever comes is converted
    }
    const std::optional<V4l2Choice> choice = chooseV4l2Format(offer_, *signal);
    if (!choice) {
        return bmdDisplayModeNotSupported;
    }
    const bool sameShape =
        choice->width == signal->width && choice->height == signal->height &&
        sameSignalRate(choice->rate.hertz(),
                       static_cast<double>(signal->rateNumerator) / signal->rateDenominator);
    // For modes that madeOnlyAsSent names, a card format of another size or rate is no substitute,
    // so conversion isn't offered.
    if (madeOnlyAsSent(mode) && !sameShape) {
        return bmdDisplayModeNotSupported;
    }
    // Native means that neither layout, size nor rate differs from the mode. A choice of NV12 at
    // the mode's own size and rate still counts as conversion.
    const bool native = choice->pixelFormat == V4L2_PIX_FMT_UYVY && sameShape;
    return native ? bmdDisplayModeSupported : bmdDisplayModeSupportedWithConversion;
}

HRESULT V4l2Input::GetDetectedDisplayMode(BMDDisplayMode* mode) {
    record("GetDetectedDisplayMode");
    if (mode == nullptr) {
        return E_POINTER;
    }
    *mode = 0;
    // While the streams run, the node belongs to the capture thread and must not be queried from
    // here.
    if (streamsRunning_ || !probe() || !node_) {
        return S_FALSE;
    }
    // A card that reports its signal's timings says what comes; one without them sends what
    // it is set to.
    int width = 0, height = 0;
    V4l2Rate rate;
    const V4l2Node::Result timings = node_->queryTimings(width, height, rate);
    // None means that the card can report timings and sees no signal, so its set format would tell
    // nothing. Any other failure falls back to the format the card is set to.
    if (timings == V4l2Node::Result::None ||
        (timings != V4l2Node::Result::Ok && !node_->currentFormat(width, height, rate))) {
        return S_FALSE;
    }
    *mode = bestSignalMode(width, height, rate.hertz());
    return *mode != 0 ? S_OK : S_FALSE;
}

HRESULT V4l2Input::DoesSupportVideoMode(BMDDisplayMode mode, BMDPixelFormat format,
                                        BMDVideoInputFlags, BMDDisplayModeSupport* support,
                                        IDeckLinkDisplayMode** resultDisplayMode) {
    record("DoesSupportVideoMode");
    if (resultDisplayMode != nullptr) {
        *resultDisplayMode = nullptr;
    }
    if (support == nullptr) {
        return E_POINTER;
    }
    // Answered from the enabled mode alone, without touching node_ or offer_, which the capture
    // thread may be changing.
    if (streamsRunning_) {
        *support = videoFormat_ && videoFormat_->mode == mode
                       ? bmdDisplayModeSupportedWithConversion
                       : bmdDisplayModeNotSupported;
        return S_OK;
    }
    *support = supportFor(mode, format);
    const SignalFormat* signal = findSignalFormat(mode);
    // Tells a card without a readable format apart from one refused for the mode's sake: the
    // message appears only if no choice can be made at all, and once per object, since callers
    // tend to ask about many modes.
    if (*support == bmdDisplayModeNotSupported && node_ && signal != nullptr &&
        !chooseV4l2Format(offer_, *signal) && !unreadableSaid_) {
        unreadableSaid_ = true;
        writeStandardError(formatString(
            "Lumo cannot use the capture card \"%s\": it offers no picture format Lumo reads "
            "(UYVY, YUYV, NV12, YU12, 422P, P010, MJPEG).\n",
            name_.c_str()));
    }
    return S_OK;
}

HRESULT V4l2Input::EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat format,
                                    BMDVideoInputFlags) {
    record("EnableVideoInput");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    if (supportFor(mode, format) == bmdDisplayModeNotSupported) {
        return E_FAIL;
    }
    // The lookup can't come back empty, because supportFor refuses a mode that isn't in the table.
    videoFormat_ = *findSignalFormat(mode);
    return S_OK;
}

HRESULT V4l2Input::DisableVideoInput() {
    record("DisableVideoInput");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    videoFormat_.reset();
    return S_OK;
}

HRESULT V4l2Input::EnableAudioInput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType,
                                    std::uint32_t channelCount) {
    record("EnableAudioInput");
    // audioOn_ sets the size of the sound buffer in StartStreams and is read by the capture
    // thread, so it must hold still while the streams run.
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    if (sampleRate != bmdAudioSampleRate48kHz || sampleType != bmdAudioSampleType16bitInteger ||
        channelCount != 2) {
        return E_INVALIDARG;
    }
    audioOn_ = true;
    return S_OK;
}

HRESULT V4l2Input::DisableAudioInput() {
    record("DisableAudioInput");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    audioOn_ = false;
    return S_OK;
}

HRESULT V4l2Input::SetCallback(IDeckLinkInputCallback* callback) {
    record("SetCallback");
    // May be called while the streams run: deliver loads the pointer anew for each frame. With a
    // null callback the frames are still counted and their sound is still taken, but nobody is
    // called.
    callback_.store(callback, std::memory_order_release);
    return S_OK;
}

// Puts the whole state of a run back to its start and then launches the capture thread. The card
// itself is opened and started on that thread, so a missing card doesn't make this call fail.
HRESULT V4l2Input::StartStreams() {
    record("StartStreams");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    if (!videoFormat_) {
        return E_FAIL;
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        return E_FAIL;
    }
    const SignalFormat& format = *videoFormat_;
    picture_ = std::make_unique<V4l2Picture>(format.width, format.height);
    // Two bytes a pixel: 1920x1080 takes 4,147,200 bytes. The cast comes first so that the product
    // is formed in size_t.
    frameBytes_.assign(static_cast<std::size_t>(format.width) * format.height * 2, 0);
    fillBlack(frameBytes_);
    frameIsBlack_ = true;
    // The frame keeps a pointer into frameBytes_, as packet_ does into sound_, so neither vector
    // may be resized until the next start builds them anew.
    frame_.emplace(frameBytes_.data(), format);
    // A callback carries at most four periods of sound (after a stall).
    sound_.assign(audioOn_ ? 4 * maxAudioSampleFramesPerFrame(format) * 2 : 0, 0);
    packet_.emplace(sound_.data());
    signal_ = false;
    everShown_ = false;
    noSignalReason_.clear();
    frameIndex_ = 0;
    soundFrames_ = 0;
    soundTried_ = false;
    convertError_.clear();
    delivered_.store(0, std::memory_order_relaxed);
    skipped_.store(0, std::memory_order_relaxed);
    damaged_.store(0, std::memory_order_relaxed);
    black_.store(0, std::memory_order_relaxed);
    stopping_.store(false, std::memory_order_relaxed);
    streamsRunning_ = true;
    startNs_ = steadyNowNs();
    lastFrameNs_ = startNs_;
    soundClockNs_ = startNs_;
    // Due at once, so the first turn of the loop tries to start the card, unless the set-up has
    // just failed to open it.
    nextOpenNs_ = startNs_;
    // Must stay last: the thread reads the fields above without a lock and relies on their having
    // been written before it was created.
    capture_ = std::thread([this] { capture(); });
    return S_OK;
}

// Does nothing when no thread runs, so the destructor can call it after StopStreams or without any
// start.
void V4l2Input::stopThread() {
    if (!capture_.joinable()) {
        return;
    }
    // The flag is set before the write that ends the wait, so the thread finds it set when it
    // wakes. The descriptor is closed only after the join, because the thread's poll uses it until
    // then.
    stopping_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
    capture_.join();
    // The system may give a finished thread's id to a new one, which would then be taken for the
    // capture thread.
    captureThread_.store(std::thread::id(), std::memory_order_relaxed);
    ::close(stopFd_);
    stopFd_ = -1;
}

HRESULT V4l2Input::StopStreams() {
    record("StopStreams");
    // True when called from within the callback, which runs on the capture thread.
    if (captureThread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        return E_FAIL; // a thread cannot join itself
    }
    stopThread();
    if (node_) {
        node_->stop();
    }
    streamsRunning_ = false;
    return S_OK;
}

HRESULT V4l2Input::GetAvailableVideoFrameCount(std::uint32_t* availableFrameCount) {
    if (availableFrameCount == nullptr) {
        return E_POINTER;
    }
    *availableFrameCount = 0;
    const int fd = deliveringFd_.load(std::memory_order_relaxed);
    // deliveringFd_ is set only around the callback for a card's picture, and the thread test
    // limits the answer to that callback; elsewhere the count is 0. The poll has no timeout, so it
    // looks without waiting. A result of 1 means at least one newer picture, not exactly one.
    if (fd >= 0 && captureThread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
            *availableFrameCount = 1;
        }
    }
    return S_OK;
}

// ---- Capture thread ---------------------------------------------------------------------------

void V4l2Input::capture() {
    captureThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    pthread_setname_np(pthread_self(), "lumo-v4l2");
    raiseSoundThreadToRealtime("capture", kCaptureDeliveryPriority);
    const SignalFormat& format = *videoFormat_;
    // The start of frame 1 is the length of one frame, 20,000,000 ns at 50 frames a second.
    periodNs_ = static_cast<std::int64_t>(frameStartNanoseconds(format, 1));
    nextBlackNs_ = startNs_ + periodNs_;
    if (!absentReason_.empty()) {
        // Said by the set-up already, and on the status board.
        noSignalReason_ = absentReason_;
        absentReason_.clear();
        // The set-up's attempt has just failed, so the first one here waits a full retry interval.
        // With the reason copied over, lostSignal stays quiet if it fails in the same way again.
        nextOpenNs_ = startNs_ + kRetryNs;
    } else {
        noSignalReason_ = kStarting;
    }
    for (;;) {
        std::int64_t now = steadyNowNs();
        if ((!node_ || !node_->streamingOn()) && now >= nextOpenNs_) {
            std::string reason;
            if (startNode(reason)) {
                // Gives the card the whole of kStallNs to send its first picture, instead of
                // counting from a frame before the restart.
                lastFrameNs_ = now;
            } else {
                // A card that went away and is not back yet stays "went away": the node's
                // absence says no more than that.
                if (noSignalReason_ == kWentAway && reason == std::strerror(ENOENT)) {
                    reason = kWentAway;
                }
                lostSignal(reason);
                nextOpenNs_ = now + kRetryNs;
            }
        }
        // Without signal, a black frame a period of the mode: one period after the last frame
        // delivered (the card's or a black one), never a burst to catch up with a clock.
        if (nextBlackNs_ < now - periodNs_) {
            // At 50 Hz, a black frame that was due 100 ms ago is moved to 20 ms from now, and the
            // four or five missed ones are dropped.
            nextBlackNs_ = now + periodNs_;
        }
        const std::int64_t nextBlackNs = nextBlackNs_;
        // With a signal the wait ends when the card would count as stalled; without one, when the
        // next black frame is due. A closed or idle node also ends it at the next try.
        std::int64_t wakeNs = signal_ ? lastFrameNs_ + kStallNs : nextBlackNs;
        if (!node_ || !node_->streamingOn()) {
            wakeNs = std::min(wakeNs, nextOpenNs_);
        }
        // A node that does not stream is asked for its events alone: V4L2 reports an error
        // for the buffers of a queue that is not streaming.
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {-1, 0, 0}};
        // poll passes over an entry whose descriptor is -1 and reports nothing for it, so the
        // tests below need no special case for an absent or quiet node.
        if (node_ && now >= quietUntilNs_) {
            fds[1].fd = node_->fd();
            fds[1].events = static_cast<short>(node_->streamingOn() ? POLLIN | POLLPRI : POLLPRI);
        }
        // Rounded up to whole milliseconds: 2.3 ms become 3. Rounded down, the last part of a wait
        // would be 0 ms, and the loop would spin until the deadline.
        const std::int64_t waitMs = std::max<std::int64_t>(0, (wakeNs - now + 999'999) / 1'000'000);
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(waitMs, 1000)));
        if (stopping_.load(std::memory_order_acquire)) {
            break;
        }
        // An interrupted wait leaves the events at the zeros they were set to, so the turn goes on
        // as if nothing had arrived.
        if (ready < 0 && errno != EINTR) {
            lostSignal(std::string("poll: ") + std::strerror(errno));
            node_.reset();
            nextOpenNs_ = steadyNowNs() + kRetryNs;
            continue;
        }
        now = steadyNowNs();
        // An error that comes together with POLLIN is left for the dequeue, which takes the
        // pictures still waiting and reports the failure itself.
        if (node_ && node_->streamingOn() &&
            (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (fds[1].revents & POLLIN) == 0) {
            // The node went away (a card unplugged), or streaming broke.
            std::string reason = kWentAway;
            int width = 0, height = 0;
            V4l2Rate rate;
            // Asked only to learn whether the node still exists; the size and rate are not used.
            if (node_->queryTimings(width, height, rate) != V4l2Node::Result::Gone &&
                node_->streamingOn()) {
                reason = "the card's stream broke";
            }
            lostSignal(reason);
            node_.reset();
            nextOpenNs_ = now + kRetryNs;
        } else if (node_ && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
                   (fds[1].revents & POLLPRI) == 0) {
            // A node that does not stream and reports an error: gone, or a driver that answers
            // so for its idle queue, whose node is then left out of the wait until the next try
            // (it would report the same at once, over and over).
            int width = 0, height = 0;
            V4l2Rate rate;
            if (node_->queryTimings(width, height, rate) == V4l2Node::Result::Gone) {
                lostSignal(kWentAway);
                node_.reset();
                nextOpenNs_ = now + kRetryNs;
            } else {
                quietUntilNs_ = nextOpenNs_;
            }
        }
        // Stopping the node is what leads to the restart: the next turn finds it not streaming and
        // calls startNode, which reads the new timings and sets up the format and converter
        // afresh.
        if (node_ && (fds[1].revents & POLLPRI) != 0 && node_->takeSourceChange()) {
            // The signal changed: its new size (or its loss) comes with a restart.
            node_->stop();
            int width = 0, height = 0;
            V4l2Rate rate;
            const V4l2Node::Result timings = node_->queryTimings(width, height, rate);
            if (timings == V4l2Node::Result::None) {
                // Word for word the reason startNode gives for the same state, so that the retries
                // which follow don't log it again.
                lostSignal("the card's input has no signal");
            } else {
                logText(formatString("Capture card \"%s\": the signal changed%s.\n", name_.c_str(),
                                     timings == V4l2Node::Result::Ok
                                         ? formatString(" to %dx%d %s Hz", width, height,
                                                        rateText(rate.hertz()).c_str())
                                               .c_str()
                                         : ""));
            }
            nextOpenNs_ = now; // started again at once, or as soon as the signal is back
        }
        // streamingOn is tested again because the signal change above may have stopped the node
        // since the wait.
        if (node_ && node_->streamingOn() && (fds[1].revents & POLLIN) != 0) {
            std::string reason;
            if (!drainAndDeliver(reason)) {
                lostSignal(reason);
                node_.reset();
                nextOpenNs_ = steadyNowNs() + kRetryNs;
            }
            continue;
        }
        now = steadyNowNs();
        // The node stays open and streaming after a stall. Black frames take over, and the card's
        // next good picture brings the signal back through gotSignal.
        if (node_ && node_->streamingOn() && now - lastFrameNs_ >= kStallNs) {
            lostSignal(kStallText);
        }
        if (!signal_ && now >= nextBlackNs) {
            deliverBlack();
            nextBlackNs_ += periodNs_;
        }
    }
    if (node_) {
        // The node is stopped but stays open, so the next StartStreams can use it without a
        // search.
        node_->stop();
    }
    cardSound_.reset();
}

// Takes the node from any state to streaming, or says why not in reason. Where it fails, an open
// node is kept for the next try, except when it turns out to be gone. The caller sets the time of
// that try.
bool V4l2Input::startNode(std::string& reason) {
    const SignalFormat& format = *videoFormat_;
    if (!node_) {
        const std::optional<std::string> path = findV4l2Node(name_, reason);
        if (!path) {
            return false;
        }
        node_ = V4l2Node::open(*path, reason);
        if (!node_) {
            return false;
        }
        nodePath_ = *path;
    }
    // What the card offers now: a card whose input follows the signal offers the signal's size.
    int width = 0, height = 0;
    V4l2Rate rate;
    const V4l2Node::Result timings = node_->queryTimings(width, height, rate);
    if (timings == V4l2Node::Result::None) {
        reason = "the card's input has no signal";
        // Lets the wait in capture wake as soon as the card announces a signal, instead of at the
        // next retry.
        node_->subscribeSourceChange();
        return false;
    }
    if (timings == V4l2Node::Result::Gone) {
        reason = kWentAway;
        node_.reset();
        return false;
    }
    offer_ = node_->offer(format.width, format.height);
    // Reported timings narrow the offer to the signal's size. When the query fails because the
    // card has none to report, the whole offer stands.
    const std::optional<V4l2Choice> choice = chooseV4l2Format(
        timings == V4l2Node::Result::Ok ? atSignalSize(offer_, width, height, rate) : offer_,
        format);
    if (!choice) {
        reason = "the card offers no picture format Lumo reads";
        return false;
    }
    // The format comes first, because the converter is prepared with the line length and colours
    // that streaming() holds after it. Both must be in place before the buffers are queued and
    // pictures arrive.
    if (!node_->setFormat(*choice, reason) ||
        !picture_->prepare(node_->streaming().format, node_->streaming().bytesPerLine, reason,
                           coloursOf(node_->streaming()))) {
        return false;
    }
    node_->subscribeSourceChange();
    if (!node_->start(kV4l2Buffers, reason)) {
        return false;
    }
    describe();
    openSound();
    return true;
}

// Opens the card's sound at most once a run, however often the picture restarts; soundPacket
// clears soundTried_ when an open sound device fails, which allows one more try at the next start
// of the node. A device named in the settings goes before the one found beside the card. Failure
// here leaves the picture running.
void V4l2Input::openSound() {
    if (!audioOn_ || soundTried_ || v4l2Spec_.audioOff) {
        return;
    }
    soundTried_ = true;
    std::string device;
    if (v4l2Spec_.audio) {
        device = *v4l2Spec_.audio;
    } else if (const std::optional<PairedSound> paired = pairedSound(nodePath_)) {
        device = paired->device;
    } else {
        warning(formatString("Capture card \"%s\": no sound device found beside it; its "
                             "sound is silent (name one with \" audio=DEVICE\" after the card "
                             "in LUMO_DEVICES).",
                             name_.c_str()));
        return;
    }
    std::string error;
    cardSound_ = V4l2Sound::open(device, error);
    if (!cardSound_) {
        const std::string text = formatString(
            "Capture card \"%s\": its sound device \"%s\" cannot be opened: %s; its sound is "
            "silent.",
            name_.c_str(), device.c_str(), error.c_str());
        warning(text);
        status_.post(text);
        return;
    }
    logText(formatString("Capture card \"%s\": sound from \"%s\" in periods of %u sample "
                         "frames.\n",
                         name_.c_str(), device.c_str(), V4l2Sound::kPeriodFrames));
}

void V4l2Input::describe() {
    const V4l2Node::Streaming& streaming = node_->streaming();
    const V4l2Choice& chosen = streaming.format;
    const std::string what = formatString(
        "%s %dx%d %s Hz from %s", fourccText(chosen.pixelFormat).c_str(), chosen.width,
        chosen.height, rateText(chosen.rate.hertz()).c_str(), node_->capabilities().card.c_str());
    logText(formatString("Capture card \"%s\": %s, %u buffers; delivered as it arrives, the "
                         "newest only.\n",
                         name_.c_str(), what.c_str(), streaming.buffers));
    // The mode nearest to what the card really sends, which may differ from the enabled one; 0 on
    // the status board if the table has none.
    const SignalFormat* best = bestModeFor(chosen.width, chosen.height, chosen.rate.hertz());
    status_.update([&](SourceStatus& status) {
        status.description = what + "; live";
        status.rateNumerator = chosen.rate.numerator;
        // Keeps a reader of the status from dividing by zero when the card gives no rate.
        status.rateDenominator = chosen.rate.denominator == 0 ? 1 : chosen.rate.denominator;
        status.live = true;
        status.interlaced = false;
        status.oneFieldAFrame = false;
        status.bestMode = best != nullptr ? best->mode : 0;
        status.displayAspect = 0.0;
    });
}

// Empties the driver's queue and delivers the last picture in it, which keeps the delay short when
// the callback is slow. With three pictures waiting, two go back unseen, skipped_ grows by two,
// and the third is shown. False means that the stream can't go on and the caller must close the
// node; a damaged picture alone returns true.
bool V4l2Input::drainAndDeliver(std::string& reason) {
    V4l2Node::Buffer newest;
    bool have = false;
    for (;;) {
        V4l2Node::Buffer buffer;
        const V4l2Node::Result result = node_->dequeue(buffer, reason);
        if (result == V4l2Node::Result::None) {
            break;
        }
        if (result == V4l2Node::Result::Gone) {
            reason = kWentAway;
            return false;
        }
        if (result == V4l2Node::Result::Failed) {
            return false;
        }
        if (have) {
            // An older picture than the one just taken: back to the driver, never shown.
            if (const V4l2Node::Result requeued = node_->requeue(newest.index, reason);
                requeued != V4l2Node::Result::Ok) {
                reason = requeued == V4l2Node::Result::Gone ? kWentAway : reason;
                return false;
            }
            skipped_.fetch_add(1, std::memory_order_relaxed);
        }
        newest = buffer;
        have = true;
    }
    // poll can announce a picture that a dequeue then doesn't yield; that is no error.
    if (!have) {
        return true;
    }
    const std::int64_t dequeuedNs = steadyNowNs();
    lastFrameNs_ = dequeuedNs;
    nextBlackNs_ = dequeuedNs + periodNs_;
    // A driver that gives no timestamp is taken to have delivered at the moment of the dequeue.
    const std::int64_t arrivalNs = newest.timestampNs != 0 ? newest.timestampNs : dequeuedNs;
    // UYVY at the mode, and every other layout the GPU converts, is delivered from the
    // driver's buffer (or the decoded JPEG's planes) before the buffer goes back; anything else
    // is converted into the device's frame and delivered after.
    std::string error;
    bool borrowed = false;
    bool converted = false;
    if (picture_->passesAsIs()) {
        // A short buffer must not be lent out, since the receiver would read a whole frame from it
        // and run past its end.
        borrowed = newest.bytesUsed >= frameBytes_.size();
        if (!borrowed) {
            error = formatString("a frame of %zu bytes, short of the %zu its format needs",
                                 newest.bytesUsed, frameBytes_.size());
        }
        if (borrowed) {
            // Called before the delivery, so the status no longer says "no signal" when the
            // callback gets the picture.
            gotSignal();
            frame_->borrowedBytes = const_cast<std::uint8_t*>(newest.bytes);
            deliver(bmdFrameFlagDefault, arrivalNs, dequeuedNs);
            // The buffer goes back to the driver below and will be overwritten, so the frame may
            // point at it only during the callback.
            frame_->borrowedBytes = nullptr;
        }
    } else {
        FramePlanes planes;
        const V4l2Picture::Taken taken =
            picture_->take(newest.bytes, newest.bytesUsed, frameBytes_.data(), planes, error);
        converted = taken == V4l2Picture::Taken::converted;
        borrowed = taken == V4l2Picture::Taken::planes;
        if (borrowed) {
            gotSignal();
            frame_->borrowedPlanes = &planes;
            deliver(bmdFrameFlagDefault, arrivalNs, dequeuedNs);
            frame_->borrowedPlanes = nullptr;
        }
    }
    // A lent picture has been delivered by now, and a converted one lives in frameBytes_, so the
    // driver gets its buffer back before the callback for a converted picture runs.
    if (const V4l2Node::Result requeued = node_->requeue(newest.index, reason);
        requeued != V4l2Node::Result::Ok) {
        reason = requeued == V4l2Node::Result::Gone ? kWentAway : reason;
        return false;
    }
    if (!borrowed && !converted) {
        damaged_.fetch_add(1, std::memory_order_relaxed);
        if (error != convertError_) { // said once, until a frame comes through again
            convertError_ = error;
            warning(formatString("Capture card \"%s\": %s; the frame is skipped.", name_.c_str(),
                                 error.c_str()));
        }
        return true;
    }
    convertError_.clear();
    if (converted) {
        // The conversion has overwritten the black in frameBytes_; deliverBlack must paint it
        // again before its next use.
        frameIsBlack_ = false;
        gotSignal();
        deliver(bmdFrameFlagDefault, arrivalNs, dequeuedNs);
    }
    return true;
}

// The one way to the callback, for card pictures and black frames alike; they share one running
// frameIndex and are told apart by the flags.
void V4l2Input::deliver(BMDFrameFlags flags, std::int64_t arrivalNs, std::int64_t dequeuedNs) {
    IDeckLinkInputCallback* target = callback_.load(std::memory_order_acquire);
    const bool picture = flags == bmdFrameFlagDefault;
    frame_->frameIndex = frameIndex_++;
    frame_->flags = flags;
    // Taken even when no callback is set, so the sound keeps pace with the frames and doesn't pile
    // up for a later one.
    V4l2AudioPacket* packet = soundPacket();
    if (picture && trace::enabled()) {
        const auto clip = [](std::int64_t ns) {
            return static_cast<std::uint64_t>(std::clamp<std::int64_t>(ns, 0, UINT32_MAX));
        };
        // Two times in one number: from arrival to dequeue in the upper 32 bits, from dequeue to
        // now in the lower. Each is clamped first, to about 4.29 s at most, so that neither spills
        // into the other's half.
        trace::record(trace::Event::Source, frame_->frameIndex,
                      clip(dequeuedNs - arrivalNs) << 32 | clip(steadyNowNs() - dequeuedNs));
    }
    if (target != nullptr) {
        // Only behind a card's picture can a newer one be waiting in the driver.
        deliveringFd_.store(picture && node_ ? node_->fd() : -1, std::memory_order_relaxed);
        target->VideoInputFrameArrived(&*frame_, packet);
        deliveringFd_.store(-1, std::memory_order_relaxed);
    }
    (picture ? delivered_ : black_).fetch_add(1, std::memory_order_relaxed);
}

// Gives the sound to send with the next frame, or null when audio is off or the card's sound has
// nothing ready. Without a working sound device, the number of sample frames follows from the time
// passed since soundClockNs_.
V4l2AudioPacket* V4l2Input::soundPacket() {
    if (!audioOn_) {
        return nullptr;
    }
    // In sample frames, of two samples each; take and the catch-up below must not go beyond it.
    const std::uint64_t room = sound_.size() / 2;
    if (cardSound_) {
        if (!cardSound_->failed()) {
            packet_->sampleFrames = static_cast<long>(cardSound_->take(sound_.data(), room));
            return packet_->sampleFrames > 0 ? &*packet_ : nullptr;
        }
        const std::string text =
            formatString("Capture card \"%s\": its sound stopped: %s; its sound is silent.",
                         name_.c_str(), cardSound_->failure().c_str());
        warning(text);
        status_.post(text);
        cardSound_.reset();
        soundTried_ = false; // opened again with the card
        // The count starts afresh at the failure. Measured from the start of the streams, the time
        // that the card's own sound has already covered would be counted a second time.
        soundClockNs_ = steadyNowNs();
        soundFrames_ = 0;
    }
    // Without the card's sound: silence of the time since the last callback on the device's
    // clock. After a stall the callback carries what its packet holds, and the rest is let go.
    const std::uint64_t due =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, steadyNowNs() - soundClockNs_) *
                                   kAudioSampleRate / 1'000'000'000);
    // With room for 3840 sample frames, 960 sent and 48000 due after a stall, soundFrames_ jumps
    // to 44160; the packet then carries 3840 and the other 43200 are never sent.
    if (due > soundFrames_ + room) {
        soundFrames_ = due - room;
    }
    // Taking the smaller value keeps the difference from wrapping below zero. After 40 ms, 1920
    // sample frames are due; if 960 were sent before, this packet carries 960.
    packet_->sampleFrames = static_cast<long>(due - std::min(due, soundFrames_));
    soundFrames_ = std::max(due, soundFrames_);
    return &*packet_;
}

void V4l2Input::deliverBlack() {
    if (!frameIsBlack_) {
        fillBlack(frameBytes_);
        frameIsBlack_ = true;
    }
    // The flag marks the frame as one without signal, and deliver then records no trace for it and
    // counts it in black_. The times are not used.
    deliver(bmdFrameHasNoInputSource, 0, 0);
}

void V4l2Input::lostSignal(const std::string& reason) {
    // A retry that fails for the same reason ends here, so log and status board hear of a cause
    // once and not at every interval. A new reason is reported even though the signal was already
    // lost.
    if (!signal_ && reason == noSignalReason_) {
        return;
    }
    signal_ = false;
    noSignalReason_ = reason;
    const std::string text = formatString("No signal: %s (%s)", name_.c_str(), reason.c_str());
    warning(formatString("Capture card \"%s\": %s.", name_.c_str(), reason.c_str()));
    status_.post(formatString("Capture card \"%s\": %s", name_.c_str(), reason.c_str()));
    status_.update([&](SourceStatus& status) { status.noSignal = text; });
}

void V4l2Input::gotSignal() {
    if (signal_) {
        return;
    }
    // Read before the reason is cleared. A card that works from the start gets no message, as
    // nothing was ever reported missing; one that was absent first is "there now", and one seen
    // earlier in this run is "back".
    const bool wasStarting = noSignalReason_ == kStarting;
    signal_ = true;
    noSignalReason_.clear();
    if (!wasStarting) {
        const std::string text = formatString(everShown_ ? "Capture card \"%s\" is back."
                                                         : "Capture card \"%s\" is there now.",
                                              name_.c_str());
        logText(text + "\n");
        status_.post(text);
    }
    everShown_ = true;
    status_.update([&](SourceStatus& status) { status.noSignal.clear(); });
}

} // namespace lumo::decklink
