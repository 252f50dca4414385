/*
 * Plays the part of a capture card in software. The iterator creates devices, a device creates or
 * reuses its one live input through a shared link, and the input turns frame numbers into pictures
 * and sound for a callback. Video must be enabled before StartStreams, which allocates the pool
 * and then either leaves delivery to deliverFrame or starts two threads. Of these the producer
 * fills a free slot at each deadline and queues it, and the delivery thread passes queued slots to
 * the callback. Set-up state is read by the threads without a lock, so calls that would change it
 * are refused while streams run.
 */
#include "platform/decklink/testsignal/TestSignalDevice.h"

#include "base/ThreadPriority.h"
#include "platform/decklink/PoolFrames.h"
#include "platform/decklink/SourceStatusBoard.h"
#include "platform/decklink/testsignal/WavFile.h"

#include <algorithm>
#include <utility>

namespace lumo::decklink {
namespace {

// Raised and lowered by the constructors and destructors of iterators, devices and inputs. Display
// modes and pool objects are not counted here.
std::atomic<std::size_t> liveObjects{0};

void recordIn(const std::shared_ptr<CallLog>& log, const char* call) {
    if (log) {
        log->record(call);
    }
}

// Pool-owned objects (frames, packets): counted as COM asks, but they live as long as the
// pool, and their bytes are valid only during the callback that carries them.
class PoolCount {
public:
    ULONG add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Lowers the count but stops at 0: with the initial count of 1, a first release returns 0 and
    // further ones return 0 again instead of wrapping round. A failed exchange reloads current, so
    // the loop decides afresh on the latest value. Relaxed order is enough because reaching 0
    // frees nothing.
    ULONG release() {
        ULONG current = count_.load(std::memory_order_relaxed);
        while (current > 0 &&
               !count_.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
        }
        return current > 0 ? current - 1 : 0;
    }

private:
    std::atomic<ULONG> count_{1};
};

// Unlike the pool objects, a display mode owns itself: it starts with one reference, belonging to
// whoever asked DoesSupportVideoMode for it, and is deleted by the last Release.
class TestSignalDisplayMode final : public IDeckLinkDisplayMode {
public:
    explicit TestSignalDisplayMode(BMDDisplayMode mode)
        : mode_(mode) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return queryOwn<IUnknown>(this, iid, IID_IUnknown, object);
    }
    ULONG AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        // The release half makes each holder's earlier writes visible to the thread that deletes,
        // and the acquire half lets that thread see them. The result is kept in a local because no
        // member may be read after the delete.
        const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    BMDDisplayMode GetDisplayMode() override { return mode_; }
    long GetWidth() override {
        // The size is looked up from the mode at each call. A custom support function may accept a
        // mode the format table lacks, and the size is then reported as 0.
        const SignalFormat* format = findSignalFormat(mode_);
        return format != nullptr ? format->width : 0;
    }
    long GetHeight() override {
        const SignalFormat* format = findSignalFormat(mode_);
        return format != nullptr ? format->height : 0;
    }

private:
    ~TestSignalDisplayMode() = default;

    const BMDDisplayMode mode_;
    std::atomic<ULONG> references_{1};
};

// The pool's frames and packets count references as COM asks, but never delete themselves.
class TestSignalVideoFrame final : public PoolVideoFrame {
public:
    using PoolVideoFrame::PoolVideoFrame;
    ULONG AddRef() override { return count_.add(); }
    ULONG Release() override { return count_.release(); }

private:
    PoolCount count_;
};

class TestSignalAudioPacket final : public PoolAudioPacket {
public:
    using PoolAudioPacket::PoolAudioPacket;
    ULONG AddRef() override { return count_.add(); }
    ULONG Release() override { return count_.release(); }

private:
    PoolCount count_;
};

} // namespace

std::size_t liveTestSignalObjects() {
    return liveObjects.load(std::memory_order_relaxed);
}

// One buffer of the pool: a frame's picture and its audio, and the objects that carry them
// to the callback.
struct TestSignalInput::Slot {
    // The buffers get their final size before frame and packet are built on their data pointers.
    // Resizing them later could move the bytes away from under those objects.
    std::vector<std::uint8_t> video;
    std::vector<std::int16_t> audio;
    // Optional because the object can only be built once its buffer exists; allocatePool fills
    // both in place, so they are present in every slot of the pool.
    std::optional<TestSignalVideoFrame> frame;
    std::optional<TestSignalAudioPacket> packet;
};

// ---- Iterator -----------------------------------------------------------------------------

TestSignalIterator* TestSignalIterator::create(std::vector<DeviceOptions> devices) {
    return new TestSignalIterator(std::move(devices));
}

TestSignalIterator::TestSignalIterator(std::vector<DeviceOptions> devices)
    : devices_(std::move(devices)) {
    liveObjects.fetch_add(1, std::memory_order_relaxed);
    for (const DeviceOptions& device : this->devices_) {
        // Logs are compared by pointer, so two devices sharing one log get each iterator call
        // recorded once, not twice.
        if (device.callLog &&
            std::find(logs_.begin(), logs_.end(), device.callLog) == logs_.end()) {
            logs_.push_back(device.callLog);
        }
    }
}

TestSignalIterator::~TestSignalIterator() {
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

void TestSignalIterator::record(const char* call) {
    for (const auto& log : logs_) {
        log->record(call);
    }
}

HRESULT TestSignalIterator::QueryInterface(REFIID iid, void** object) {
    record(queryCallName(iid));
    return queryOwn<IDeckLinkIterator>(this, iid, IID_IDeckLinkIterator, object);
}

ULONG TestSignalIterator::AddRef() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG TestSignalIterator::Release() {
    // Recorded before the count drops, because the object and its logs may be gone afterwards.
    record("Release(iterator)");
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT TestSignalIterator::Next(IDeckLink** deckLink) {
    record("Next");
    if (deckLink == nullptr) {
        return E_POINTER;
    }
    *deckLink = nullptr;
    if (nextDevice_ >= devices_.size()) {
        return S_FALSE;
    }
    // A failing entry is not stepped over. If the second of three devices is set to fail here, the
    // first call yields device 0 and every later call returns E_FAIL without reaching device 2.
    if (devices_[nextDevice_].failingCall == DeviceCall::Next) {
        return E_FAIL;
    }
    *deckLink = createDevice(devices_[nextDevice_++]);
    return S_OK;
}

// ---- Device -------------------------------------------------------------------------------

TestSignalDevice* TestSignalDevice::create(DeviceOptions options) {
    return new TestSignalDevice(std::move(options));
}

TestSignalDevice::TestSignalDevice(DeviceOptions options)
    : options_(std::move(options))
    , link_(std::make_shared<TestSignalInputLink>()) {
    liveObjects.fetch_add(1, std::memory_order_relaxed);
}

TestSignalDevice::~TestSignalDevice() {
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

void TestSignalDevice::record(const char* call) {
    recordIn(options_.callLog, call);
}

HRESULT TestSignalDevice::QueryInterface(REFIID iid, void** object) {
    record(queryCallName(iid));
    // This function hands out the input. It first tries to add a reference to the input recorded
    // in the link, and otherwise creates one whose initial reference becomes the caller's.
    return queryDevice(this, iid, object, [this](void** input) -> HRESULT {
        if (options_.failingCall == DeviceCall::QueryInputInterface) {
            return E_FAIL;
        }
        TestSignalInput* created = nullptr;
        {
            // The lock covers both the look-up and the replacement, so two simultaneous queries
            // cannot create two inputs. It also keeps a dying input in memory during tryAddRef,
            // since Release must take the same mutex before it deletes.
            std::lock_guard lock(link_->mutex);
            if (link_->input != nullptr && link_->input->tryAddRef()) {
                *input = static_cast<IDeckLinkInput*>(link_->input);
                return S_OK;
            }
            // No input, or one whose last reference is being released: a new one.
            created = new TestSignalInput(options_, link_);
            link_->input = created;
        }
        *input = static_cast<IDeckLinkInput*>(created);
        // Called after the lock is released, so the hook may itself query this device for the
        // input without deadlocking on the link's mutex.
        if (options_.onInputCreated) {
            options_.onInputCreated(*created);
        }
        return S_OK;
    });
}

ULONG TestSignalDevice::AddRef() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG TestSignalDevice::Release() {
    record("Release(device)");
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT TestSignalDevice::GetModelName(std::wstring* modelName) {
    record("GetModelName");
    if (modelName == nullptr) {
        return E_POINTER;
    }
    // On a simulated failure the string is emptied, so the caller cannot mistake old contents for
    // a name.
    if (options_.failingCall == DeviceCall::GetModelName) {
        modelName->clear();
        return E_FAIL;
    }
    *modelName = options_.modelName;
    return S_OK;
}

// ---- Input --------------------------------------------------------------------------------

TestSignalInput* TestSignalInput::create(DeviceOptions options) {
    // With no link there is no device to share the input with, and Release skips the unregistering
    // step.
    auto* input = new TestSignalInput(std::move(options), nullptr);
    if (input->deviceOptions_.onInputCreated) {
        input->deviceOptions_.onInputCreated(*input);
    }
    return input;
}

TestSignalInput::TestSignalInput(DeviceOptions options, std::shared_ptr<TestSignalInputLink> link)
    : deviceOptions_(std::move(options))
    , link_(std::move(link))
    // A queue of no frames could hand nothing to the delivery thread.
    , queueCapacity_(std::max<std::size_t>(1, deviceOptions_.queueCapacity)) {
    liveObjects.fetch_add(1, std::memory_order_relaxed);
}

TestSignalInput::~TestSignalInput() {
    // Both threads use members of this object, so they must be joined before any member is
    // destroyed. Destroying a std::thread that is still joinable would also end the process.
    stopThreads();
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

void TestSignalInput::record(const char* call) {
    recordIn(deviceOptions_.callLog, call);
}

HRESULT TestSignalInput::QueryInterface(REFIID iid, void** object) {
    record(queryCallName(iid));
    // The status interface is the second base class, so the cast yields a different address from
    // the IDeckLinkInput pointer. Without a board, or with a null object, the request falls
    // through to queryOwn.
    if (iid == IID_IDeckLinkSourceStatus && deviceOptions_.sourceStatus && object != nullptr) {
        AddRef();
        *object = static_cast<IDeckLinkSourceStatus*>(this);
        return S_OK;
    }
    return queryOwn<IDeckLinkInput>(this, iid, IID_IDeckLinkInput, object);
}

std::uint64_t TestSignalInput::GetStatusGeneration() {
    return deviceOptions_.sourceStatus ? deviceOptions_.sourceStatus->generation() : 0;
}

HRESULT TestSignalInput::GetSourceStatus(SourceStatus* status, std::vector<std::string>* notices) {
    if (status == nullptr || notices == nullptr) {
        return E_POINTER;
    }
    if (!deviceOptions_.sourceStatus) {
        return E_FAIL;
    }
    deviceOptions_.sourceStatus->take(*status, *notices);
    return S_OK;
}

ULONG TestSignalInput::AddRef() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A plain increment could raise 0 to 1 and revive an input already on its way to deletion. The
// exchange succeeds only from the non-zero value just read; on failure current is reloaded and
// tested again.
bool TestSignalInput::tryAddRef() {
    ULONG current = references_.load(std::memory_order_relaxed);
    while (current != 0) {
        if (references_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

ULONG TestSignalInput::Release() {
    record("Release(input)");
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        // Between the count reaching 0 and this lock, a query on the device may already have put a
        // new input in the link. The link is therefore cleared only if it still names this object.
        // The lock must end before the delete.
        if (link_) {
            std::lock_guard lock(link_->mutex);
            if (link_->input == this) {
                link_->input = nullptr;
            }
        }
        delete this;
    }
    return left;
}

BMDDisplayModeSupport TestSignalInput::supportFor(BMDDisplayMode mode,
                                                  BMDPixelFormat format) const {
    // A custom support function replaces the default rule entirely and is not told the pixel
    // format, which is why EnableVideoInput checks format and table entry again for itself.
    if (deviceOptions_.support) {
        return deviceOptions_.support(mode);
    }
    return findSignalFormat(mode) != nullptr && format == bmdFormat8BitYUV
               ? bmdDisplayModeSupported
               : bmdDisplayModeNotSupported;
}

HRESULT TestSignalInput::DoesSupportVideoMode(BMDDisplayMode mode, BMDPixelFormat format,
                                              BMDVideoInputFlags, BMDDisplayModeSupport* support,
                                              IDeckLinkDisplayMode** resultDisplayMode) {
    record("DoesSupportVideoMode");
    // Cleared before any return, so the caller finds null rather than a stale pointer after a
    // failure or for an unsupported mode.
    if (resultDisplayMode != nullptr) {
        *resultDisplayMode = nullptr;
    }
    if (support == nullptr) {
        return E_POINTER;
    }
    if (deviceOptions_.failingCall == DeviceCall::DoesSupportVideoMode) {
        return E_FAIL;
    }
    *support = supportFor(mode, format);
    if (resultDisplayMode != nullptr && *support != bmdDisplayModeNotSupported) {
        *resultDisplayMode = new TestSignalDisplayMode(mode);
    }
    return S_OK;
}

HRESULT TestSignalInput::GetDetectedDisplayMode(BMDDisplayMode* mode) {
    record("GetDetectedDisplayMode");
    if (mode == nullptr) {
        return E_POINTER;
    }
    // The signal is made in whatever mode is asked; without a wish, in the default one.
    *mode = bmdModeHD720p5994;
    return S_OK;
}

HRESULT TestSignalInput::EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat format,
                                          BMDVideoInputFlags) {
    record("EnableVideoInput");
    // The simulated failure comes before any state changes, so a mode enabled earlier stays
    // enabled.
    if (deviceOptions_.failingCall == DeviceCall::EnableVideoInput) {
        return E_FAIL;
    }
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    const SignalFormat* signal = findSignalFormat(mode);
    if (supportFor(mode, format) == bmdDisplayModeNotSupported || signal == nullptr ||
        format != bmdFormat8BitYUV) {
        return E_FAIL;
    }
    // Enabling the same mode again keeps the renderer and its drawn template. A new mode replaces
    // both, and the pool is dropped because its buffers were sized for the old picture.
    if (!videoFormat_ || videoFormat_->mode != mode) {
        renderer_ = std::make_unique<TestSignalRenderer>(*signal);
        videoFormat_ = *signal;
        pool_.clear();
    }
    return S_OK;
}

HRESULT TestSignalInput::DisableVideoInput() {
    record("DisableVideoInput");
    if (deviceOptions_.failingCall == DeviceCall::DisableVideoInput) {
        return E_FAIL;
    }
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    // With the format gone, StartStreams fails until video is enabled again.
    videoFormat_.reset();
    renderer_.reset();
    pool_.clear();
    return S_OK;
}

HRESULT TestSignalInput::EnableAudioInput(BMDAudioSampleRate sampleRate,
                                          BMDAudioSampleType sampleType,
                                          std::uint32_t channelCount) {
    record("EnableAudioInput");
    if (deviceOptions_.failingCall == DeviceCall::EnableAudioInput) {
        return E_FAIL;
    }
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    if (sampleRate != bmdAudioSampleRate48kHz || sampleType != bmdAudioSampleType16bitInteger ||
        channelCount != static_cast<std::uint32_t>(kAudioChannels)) {
        return E_INVALIDARG;
    }
    // Only the flag is set here; allocatePool reads it at the next StartStreams to size the sound
    // buffers.
    audioOn_ = true;
    return S_OK;
}

HRESULT TestSignalInput::DisableAudioInput() {
    record("DisableAudioInput");
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    audioOn_ = false;
    return S_OK;
}

HRESULT TestSignalInput::SetCallback(IDeckLinkInputCallback* newCallback) {
    record("SetCallback");
    if (deviceOptions_.failingCall == DeviceCall::SetCallback) {
        return E_FAIL;
    }
    // Allowed while streams run, since the pointer is atomic. The release store pairs with the
    // acquire load in handToCallback, so the delivery thread sees a fully built callback. The call
    // does not wait for one already in progress on the previous callback.
    callback_.store(newCallback, std::memory_order_release);
    return S_OK;
}

// Needs an enabled video mode, and no stream thread running, because the old slots are destroyed
// first.
void TestSignalInput::allocatePool(std::size_t slotCount) {
    const SignalFormat& format = *videoFormat_;
    // Sized for the longest frame, as frames of one format can differ in length: at 59.94 frames a
    // second a frame lasts 800.8 samples. A longest frame of 801 sample frames takes 1602 values
    // for two channels.
    const std::size_t audioSamples =
        audioOn_ ? static_cast<std::size_t>(maxAudioSampleFramesPerFrame(format)) * kAudioChannels
                 : 0;
    pool_.clear();
    pool_.reserve(slotCount);
    for (std::size_t i = 0; i < slotCount; ++i) {
        // Each slot is allocated on its own, so its address and those of its frame and packet stay
        // fixed while the vector of pointers grows.
        auto slot = std::make_unique<Slot>();
        slot->video.resize(renderer_->frameBytes());
        slot->audio.resize(audioSamples);
        slot->frame.emplace(slot->video.data(), format,
                            deviceOptions_.failingCall == DeviceCall::GetVideoFrameBytes);
        slot->packet.emplace(slot->audio.data(),
                             deviceOptions_.failingCall == DeviceCall::GetAudioPacketBytes);
        pool_.push_back(std::move(slot));
    }
}

// Everything written depends on the frame index, not on what the slot held before, so slots can be
// reused in any order.
void TestSignalInput::fillSlot(Slot& slot, std::uint64_t frameIndex) {
    slot.frame->frameIndex = frameIndex;
    if (deviceOptions_.deliverVideo) {
        renderer_->render(frameIndex, slot.video.data());
    }
    if (audioOn_ && deviceOptions_.deliverAudio) {
        if (const WavFile* file = deviceOptions_.audioFile.get()) {
            const std::uint32_t frames = audioSampleFramesInFrame(*videoFormat_, frameIndex);
            // The start position is the number of sample frames before this frame, so consecutive
            // frames continue the file without a gap or repeat, even when earlier frames were
            // dropped from the queue.
            file->copyLooped(audioSampleFramesBefore(*videoFormat_, frameIndex), frames,
                             slot.audio.data());
            slot.packet->sampleFrames = static_cast<long>(frames);
        } else {
            slot.packet->sampleFrames =
                static_cast<long>(renderAudio(*videoFormat_, frameIndex, slot.audio.data()));
        }
    }
}

void TestSignalInput::handToCallback(Slot& slot) {
    // Loaded once into a local, so the null test and the call use the same pointer even if
    // SetCallback runs in between.
    IDeckLinkInputCallback* target = callback_.load(std::memory_order_acquire);
    if (target == nullptr) {
        return; // nobody listens: the frame is gone, as on a card
    }
    // Either part can be switched off in the options; the callback then receives null for it.
    IDeckLinkVideoInputFrame* frame = deviceOptions_.deliverVideo ? &*slot.frame : nullptr;
    IDeckLinkAudioInputPacket* packet =
        audioOn_ && deviceOptions_.deliverAudio ? &*slot.packet : nullptr;
    target->VideoInputFrameArrived(frame, packet);
    // Counted after the callback returns, so a frame still being handled is not yet included, nor
    // is one that found no callback.
    delivered_.fetch_add(1, std::memory_order_relaxed);
}

HRESULT TestSignalInput::StartStreams() {
    record("StartStreams");
    if (deviceOptions_.failingCall == DeviceCall::StartStreams) {
        return E_FAIL;
    }
    if (streamsRunning_) {
        return E_ACCESSDENIED;
    }
    if (!videoFormat_) {
        return E_FAIL;
    }
    // The counters are cleared at the start and not at the stop, so the totals of a finished run
    // stay readable until the next one.
    produced_.store(0, std::memory_order_relaxed);
    delivered_.store(0, std::memory_order_relaxed);
    ring_.resetCounters();
    streamsRunning_ = true;

    // Manual delivery needs one slot and no threads: deliverFrame fills it and calls the callback
    // before it returns, so the slot is free again for the next frame.
    if (deviceOptions_.manualDelivery) {
        allocatePool(1);
        nextManualFrame_ = 0;
        return S_OK;
    }

    // Everything the threads touch is allocated and built here, before they start: the pool,
    // the queue and the tone tables (made on first use).
    leftToneSample(0);
    // Beyond the full queue, one slot may be with the callback and one with the producer. A
    // capacity of 3 gives 5 slots: 3 queued, 1 being delivered and 1 being filled.
    const std::size_t slotCount = queueCapacity_ + 2;
    allocatePool(slotCount);
    ring_.reset(queueCapacity_, pool_);
    stopRequested_ = false;

    // Taken before the threads exist, so the time they need to start does not shift the frame
    // deadlines.
    const auto start = std::chrono::steady_clock::now();
    delivery_ = std::thread([this] { deliverFrames(); });
    producer_ = std::thread([this, start] { produceFrames(start); });
    return S_OK;
}

void TestSignalInput::stopThreads() {
    // Makes the call harmless when nothing runs: after manual delivery, on a second stop, or from
    // the destructor after StopStreams.
    if (!producer_.joinable() && !delivery_.joinable()) {
        return;
    }
    {
        // Set under the mutex the producer waits with. Otherwise the flag could change between the
        // producer's test and its sleep, the wake-up would be lost, and the join would last until
        // the next deadline.
        std::lock_guard lock(ring_.mutex());
        stopRequested_ = true;
    }
    producerWake_.notify_all();
    ring_.wakeDelivery();
    if (producer_.joinable()) {
        producer_.join();
    }
    if (delivery_.joinable()) {
        delivery_.join();
    }
    ring_.threadsJoined();
}

HRESULT TestSignalInput::StopStreams() {
    record("StopStreams");
    if (ring_.onDeliveryThread()) {
        return E_FAIL; // a thread cannot join itself
    }
    // On this simulated failure the threads go on and streamsRunning_ stays true, so set-up calls
    // are still refused.
    if (deviceOptions_.failingCall == DeviceCall::StopStreams) {
        return E_FAIL;
    }
    stopThreads();
    streamsRunning_ = false;
    return S_OK;
}

HRESULT TestSignalInput::GetAvailableVideoFrameCount(std::uint32_t* availableFrameCount) {
    if (availableFrameCount == nullptr) {
        return E_POINTER;
    }
    *availableFrameCount = ring_.available();
    return S_OK;
}

HRESULT TestSignalInput::deliverFrame(std::uint32_t waitingFrames) {
    // Tested before anything is rendered, so a refused call uses up no frame number.
    if (!deviceOptions_.manualDelivery || !streamsRunning_ ||
        callback_.load(std::memory_order_acquire) == nullptr) {
        return E_FAIL;
    }
    Slot& slot = *pool_.front();
    fillSlot(slot, nextManualFrame_++);
    produced_.fetch_add(1, std::memory_order_relaxed);
    // Set just before the callback and back to 0 after it, so the callback sees the requested
    // backlog and nobody sees it later.
    ring_.setAvailable(waitingFrames);
    handToCallback(slot);
    ring_.setAvailable(0);
    return S_OK;
}

void TestSignalInput::produceFrames(std::chrono::steady_clock::time_point start) {
    // The producer stands for the card itself: it keeps the frames' time, sound included.
    raiseSoundThreadToRealtime("test signal", kCaptureDeliveryPriority);
    const SignalFormat format = *videoFormat_;
    for (std::uint64_t k = 0;; ++k) {
        // Frame k is complete at the end of its period. Every deadline is computed from the
        // start, so lateness in one frame never shifts the next.
        const auto deadline = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                          frameStartNanoseconds(format, k + 1)));
        Slot* slot = nullptr;
        {
            std::unique_lock lock(ring_.mutex());
            // Returns true only when a stop is requested, and false once the deadline passes. A
            // deadline already in the past does not sleep, so a late producer catches up frame by
            // frame. At 59.94 frames a second frame 0 is due after about 16.68 ms and frame 2
            // after about 50.05 ms.
            if (producerWake_.wait_until(lock, deadline, [this] { return stopRequested_; })) {
                return;
            }
            slot = ring_.takeFree(lock); // the pool has a free slot: see DeliveryRing
        }
        // Rendered outside the lock, so the delivery thread can take and return slots meanwhile.
        // The slot is neither free nor queued at this point and belongs to the producer alone.
        fillSlot(*slot, k);
        ring_.queue(
            slot, [](Slot&) {}, [this] { produced_.fetch_add(1, std::memory_order_relaxed); });
    }
}

void TestSignalInput::deliverFrames() {
    // The stop test reads the flag that stopThreads sets under the ring's mutex, and each slot
    // goes through the same handToCallback as in manual delivery.
    ring_.deliverUntilStopped([this] { return stopRequested_; },
                              [this](Slot& slot) { handToCallback(slot); });
}

} // namespace lumo::decklink
