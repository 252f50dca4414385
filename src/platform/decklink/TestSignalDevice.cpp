/*
 * Simulates a capture card behind the DeckLink interfaces: an iterator creates devices from
 * options, a device hands out a shared input, and the input renders test pictures and sound. Video
 * must be enabled before streams start. StartStreams then launches a producer, which fills one
 * pool slot per frame period and queues its index, and a delivery thread, which passes queued
 * slots to the callback; one mutex guards the queue, the free list and the stop flag. With manual
 * delivery no threads run, and deliverFrame does both jobs on the caller's thread. Options can
 * make chosen calls fail.
 */
#include "platform/decklink/TestSignalDevice.h"

#include <algorithm>
#include <utility>

namespace lumo::decklink {
namespace {

// Counts iterators, devices and inputs: their constructors raise it and their destructors lower
// it. Display modes, frames and packets are not included.
std::atomic<std::size_t> liveObjects{0};

void recordIn(const std::shared_ptr<CallLog>& log, const char* call) {
    if (log) {
        log->record(call);
    }
}

const char* queryName(REFIID iid) {
    return iid == IID_IDeckLinkInput ? "QueryInterface(IID_IDeckLinkInput)"
                                     : "QueryInterface(other)";
}

// QueryInterface of an object that offers nothing beyond IUnknown.
template <typename Object>
HRESULT queryUnknown(Object* self, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (iid != IID_IUnknown) {
        return E_NOINTERFACE;
    }
    self->AddRef();
    *object = static_cast<IUnknown*>(self);
    return S_OK;
}

// Pool-owned objects (frames, packets): counted as COM asks, but they live as long as the
// pool, and their bytes are valid only during the callback that carries them.
class PoolCount {
public:
    ULONG add() { return count.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG release() {
        ULONG current = count.load(std::memory_order_relaxed);
        // Stops at zero, so a surplus release returns 0 instead of wrapping to a huge count. A
        // failed exchange reloads current, and the test then runs on the fresh value. Reaching
        // zero frees nothing, because the pool owns the object.
        while (current > 0 &&
               !count.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
        }
        return current > 0 ? current - 1 : 0;
    }

private:
    std::atomic<ULONG> count{1};
};

// Unlike frames and packets, a display mode lives on the heap: it starts with one reference, which
// belongs to the caller, and deletes itself on the last Release. Its size comes from the format
// table and is 0 for a mode the table lacks.
class TestSignalDisplayMode final : public IDeckLinkDisplayMode {
public:
    explicit TestSignalDisplayMode(BMDDisplayMode mode)
        : mode(mode) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return queryUnknown(this, iid, object);
    }
    ULONG AddRef() override { return references.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        // Acquire-release ordering makes every other thread's use of the object, up to its own
        // Release, happen before the delete.
        const ULONG left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    BMDDisplayMode GetDisplayMode() override { return mode; }
    long GetWidth() override {
        const SignalFormat* format = findSignalFormat(mode);
        return format != nullptr ? format->width : 0;
    }
    long GetHeight() override {
        const SignalFormat* format = findSignalFormat(mode);
        return format != nullptr ? format->height : 0;
    }

private:
    ~TestSignalDisplayMode() = default;

    const BMDDisplayMode mode;
    std::atomic<ULONG> references{1};
};

class TestSignalVideoFrame final : public IDeckLinkVideoInputFrame {
public:
    TestSignalVideoFrame(std::uint8_t* bytes, long width, long height, bool failBytes)
        : bytes(bytes)
        , width(width)
        , height(height)
        , failBytes(failBytes) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return queryUnknown(this, iid, object);
    }
    ULONG AddRef() override { return count.add(); }
    ULONG Release() override { return count.release(); }
    long GetWidth() override { return width; }
    long GetHeight() override { return height; }
    // Two bytes a pixel in 8-bit YUV with no padding: a 1920-pixel row takes 3840 bytes.
    long GetRowBytes() override { return width * 2; }
    BMDPixelFormat GetPixelFormat() override { return bmdFormat8BitYUV; }
    HRESULT GetBytes(void** buffer) override {
        if (buffer == nullptr) {
            return E_POINTER;
        }
        if (failBytes) {
            *buffer = nullptr;
            return E_FAIL;
        }
        *buffer = bytes;
        return S_OK;
    }

private:
    // Borrowed from the slot's video vector, which must outlive the frame and keep its storage in
    // place.
    std::uint8_t* const bytes;
    const long width;
    const long height;
    const bool failBytes;
    PoolCount count;
};

class TestSignalAudioPacket final : public IDeckLinkAudioInputPacket {
public:
    TestSignalAudioPacket(std::int16_t* samples, bool failBytes)
        : samples(samples)
        , failBytes(failBytes) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return queryUnknown(this, iid, object);
    }
    ULONG AddRef() override { return count.add(); }
    ULONG Release() override { return count.release(); }
    long GetSampleFrameCount() override { return sampleFrames; }
    HRESULT GetBytes(void** buffer) override {
        if (buffer == nullptr) {
            return E_POINTER;
        }
        if (failBytes) {
            *buffer = nullptr;
            return E_FAIL;
        }
        *buffer = samples;
        return S_OK;
    }

    // Set by the thread that fills the packet, before it is handed over.
    long sampleFrames = 0;

private:
    std::int16_t* const samples;
    const bool failBytes;
    PoolCount count;
};

} // namespace

std::size_t liveTestSignalObjects() {
    return liveObjects.load(std::memory_order_relaxed);
}

// One buffer of the pool: a frame's picture and its audio, and the objects that carry them
// to the callback.
struct TestSignalInput::Slot {
    // The frame and packet below keep raw pointers into these two vectors, so both are sized
    // before the objects are built and must not be resized afterwards.
    std::vector<std::uint8_t> video;
    std::vector<std::int16_t> audio;
    // Optional because the object can be built only once the buffer's address is known; it is then
    // constructed in place and stays there.
    std::optional<TestSignalVideoFrame> frame;
    std::optional<TestSignalAudioPacket> packet;
};

// ---- Iterator -----------------------------------------------------------------------------

TestSignalIterator* TestSignalIterator::create(std::vector<DeviceOptions> devices) {
    return new TestSignalIterator(std::move(devices));
}

TestSignalIterator::TestSignalIterator(std::vector<DeviceOptions> devices)
    : devices(std::move(devices)) {
    liveObjects.fetch_add(1, std::memory_order_relaxed);
    for (const DeviceOptions& device : this->devices) {
        // Devices may share one log. Keeping each log once means an iterator call is recorded
        // there once, not once per device.
        if (device.callLog && std::find(logs.begin(), logs.end(), device.callLog) == logs.end()) {
            logs.push_back(device.callLog);
        }
    }
}

TestSignalIterator::~TestSignalIterator() {
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

void TestSignalIterator::record(const char* call) {
    for (const auto& log : logs) {
        log->record(call);
    }
}

HRESULT TestSignalIterator::QueryInterface(REFIID iid, void** object) {
    record(queryName(iid));
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDeckLinkIterator) {
        return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<IDeckLinkIterator*>(this);
    return S_OK;
}

ULONG TestSignalIterator::AddRef() {
    return references.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG TestSignalIterator::Release() {
    record("Release(iterator)");
    const ULONG left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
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
    if (nextDevice >= devices.size()) {
        return S_FALSE;
    }
    // The index does not advance on this failure, so each later call fails at the same device; the
    // devices before it have already been handed out normally.
    if (devices[nextDevice].failingCall == DeviceCall::Next) {
        return E_FAIL;
    }
    *deckLink = TestSignalDevice::create(devices[nextDevice++]);
    return S_OK;
}

// ---- Device -------------------------------------------------------------------------------

TestSignalDevice* TestSignalDevice::create(DeviceOptions options) {
    return new TestSignalDevice(std::move(options));
}

TestSignalDevice::TestSignalDevice(DeviceOptions options)
    : options(std::move(options))
    , link(std::make_shared<TestSignalInputLink>()) {
    liveObjects.fetch_add(1, std::memory_order_relaxed);
}

TestSignalDevice::~TestSignalDevice() {
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

void TestSignalDevice::record(const char* call) {
    recordIn(options.callLog, call);
}

HRESULT TestSignalDevice::QueryInterface(REFIID iid, void** object) {
    record(queryName(iid));
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDeckLink) {
        AddRef();
        *object = static_cast<IDeckLink*>(this);
        return S_OK;
    }
    if (iid != IID_IDeckLinkInput) {
        return E_NOINTERFACE;
    }
    // Only the request for the input interface can be made to fail; IUnknown and IDeckLink were
    // answered above.
    if (options.failingCall == DeviceCall::QueryInputInterface) {
        return E_FAIL;
    }
    TestSignalInput* created = nullptr;
    {
        // Looking for a live input and storing a new one happen under one lock, so two
        // simultaneous queries cannot each create an input. The link holds a plain pointer that
        // does not keep the input alive, which is why it must be taken through tryAddRef.
        std::lock_guard lock(link->mutex);
        if (link->input != nullptr && link->input->tryAddRef()) {
            *object = static_cast<IDeckLinkInput*>(link->input);
            return S_OK;
        }
        // No input, or one whose last reference is being released: a new one.
        created = new TestSignalInput(options, link);
        link->input = created;
    }
    *object = static_cast<IDeckLinkInput*>(created);
    // Runs after the lock is released, so the hook can query this device again without deadlocking
    // on the link's mutex. It runs only for a newly created input, not for a reused one.
    if (options.onInputCreated) {
        options.onInputCreated(*created);
    }
    return S_OK;
}

ULONG TestSignalDevice::AddRef() {
    return references.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG TestSignalDevice::Release() {
    record("Release(device)");
    const ULONG left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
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
    if (options.failingCall == DeviceCall::GetModelName) {
        // A failed call leaves an empty name rather than whatever the caller's string held before.
        modelName->clear();
        return E_FAIL;
    }
    *modelName = options.modelName;
    return S_OK;
}

// ---- Input --------------------------------------------------------------------------------

TestSignalInput* TestSignalInput::create(DeviceOptions options) {
    // An input made directly has no device and so no link; Release checks for that before it
    // touches the link.
    auto* input = new TestSignalInput(std::move(options), nullptr);
    if (input->deviceOptions.onInputCreated) {
        input->deviceOptions.onInputCreated(*input);
    }
    return input;
}

TestSignalInput::TestSignalInput(DeviceOptions options, std::shared_ptr<TestSignalInputLink> link)
    : deviceOptions(std::move(options))
    , link(std::move(link))
    // A queue of no frames could hand nothing to the delivery thread.
    , queueCapacity(std::max<std::size_t>(1, deviceOptions.queueCapacity)) {
    liveObjects.fetch_add(1, std::memory_order_relaxed);
}

TestSignalInput::~TestSignalInput() {
    // The threads use this object's pool, queue and mutex, so they must be joined before any
    // member is destroyed.
    stopThreads();
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

void TestSignalInput::record(const char* call) {
    recordIn(deviceOptions.callLog, call);
}

HRESULT TestSignalInput::QueryInterface(REFIID iid, void** object) {
    record(queryName(iid));
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDeckLinkInput) {
        return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<IDeckLinkInput*>(this);
    return S_OK;
}

ULONG TestSignalInput::AddRef() {
    return references.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool TestSignalInput::tryAddRef() {
    ULONG current = references.load(std::memory_order_relaxed);
    // Zero is final: once the last reference is gone the object is on its way to deletion, and a
    // plain increment would hand out a dying input. A failed exchange reloads current, so the loop
    // tests for zero again before each attempt.
    while (current != 0) {
        if (references.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

ULONG TestSignalInput::Release() {
    record("Release(input)");
    const ULONG left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        if (link) {
            // Taking this lock before the delete keeps the object's memory valid for a device
            // query that is just calling tryAddRef on it. The lock's scope ends before the delete,
            // because the destructor may drop the last reference to the link and its mutex.
            std::lock_guard lock(link->mutex);
            // Between the count reaching zero and this lock, a device query may already have
            // stored a new input in the link; that one must stay.
            if (link->input == this) {
                link->input = nullptr;
            }
        }
        delete this;
    }
    return left;
}

BMDDisplayModeSupport TestSignalInput::supportFor(BMDDisplayMode mode,
                                                  BMDPixelFormat format) const {
    if (deviceOptions.support) {
        // The hook decides by mode alone and ignores the pixel format, so it can accept something
        // that cannot be rendered. EnableVideoInput therefore checks the table and the format
        // itself.
        return deviceOptions.support(mode);
    }
    return findSignalFormat(mode) != nullptr && format == bmdFormat8BitYUV
               ? bmdDisplayModeSupported
               : bmdDisplayModeNotSupported;
}

HRESULT TestSignalInput::DoesSupportVideoMode(BMDDisplayMode mode, BMDPixelFormat format,
                                              BMDVideoInputFlags, BMDDisplayModeSupport* support,
                                              IDeckLinkDisplayMode** resultDisplayMode) {
    record("DoesSupportVideoMode");
    // Cleared before any early return, so no failure leaves a stale pointer behind.
    if (resultDisplayMode != nullptr) {
        *resultDisplayMode = nullptr;
    }
    if (support == nullptr) {
        return E_POINTER;
    }
    if (deviceOptions.failingCall == DeviceCall::DoesSupportVideoMode) {
        return E_FAIL;
    }
    *support = supportFor(mode, format);
    // The new object's first reference passes to the caller, who must Release it.
    if (resultDisplayMode != nullptr && *support != bmdDisplayModeNotSupported) {
        *resultDisplayMode = new TestSignalDisplayMode(mode);
    }
    return S_OK;
}

HRESULT TestSignalInput::EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat format,
                                          BMDVideoInputFlags) {
    record("EnableVideoInput");
    if (deviceOptions.failingCall == DeviceCall::EnableVideoInput) {
        return E_FAIL;
    }
    // The running threads read the format, renderer and pool without the mutex, so these may
    // change only while streams are stopped.
    if (streamsRunning) {
        return E_ACCESSDENIED;
    }
    const SignalFormat* signal = findSignalFormat(mode);
    if (supportFor(mode, format) == bmdDisplayModeNotSupported || signal == nullptr ||
        format != bmdFormat8BitYUV) {
        return E_FAIL;
    }
    // Enabling the current mode again keeps its renderer. A different mode gets a new renderer and
    // drops the old slots, whose buffers have the wrong size.
    if (!videoFormat || videoFormat->mode != mode) {
        renderer = std::make_unique<TestSignalRenderer>(*signal);
        videoFormat = *signal;
        pool.clear();
    }
    return S_OK;
}

HRESULT TestSignalInput::DisableVideoInput() {
    record("DisableVideoInput");
    if (deviceOptions.failingCall == DeviceCall::DisableVideoInput) {
        return E_FAIL;
    }
    if (streamsRunning) {
        return E_ACCESSDENIED;
    }
    videoFormat.reset();
    renderer.reset();
    pool.clear();
    return S_OK;
}

HRESULT TestSignalInput::EnableAudioInput(BMDAudioSampleRate sampleRate,
                                          BMDAudioSampleType sampleType,
                                          std::uint32_t channelCount) {
    record("EnableAudioInput");
    if (deviceOptions.failingCall == DeviceCall::EnableAudioInput) {
        return E_FAIL;
    }
    if (streamsRunning) {
        return E_ACCESSDENIED;
    }
    if (sampleRate != bmdAudioSampleRate48kHz || sampleType != bmdAudioSampleType16bitInteger ||
        channelCount != static_cast<std::uint32_t>(kAudioChannels)) {
        return E_INVALIDARG;
    }
    audioOn = true;
    return S_OK;
}

HRESULT TestSignalInput::DisableAudioInput() {
    record("DisableAudioInput");
    if (streamsRunning) {
        return E_ACCESSDENIED;
    }
    audioOn = false;
    return S_OK;
}

HRESULT TestSignalInput::SetCallback(IDeckLinkInputCallback* newCallback) {
    record("SetCallback");
    if (deviceOptions.failingCall == DeviceCall::SetCallback) {
        return E_FAIL;
    }
    // Allowed while streams run, hence the atomic: each frame loads the pointer afresh. A null
    // callback turns delivery off, while the producer keeps running.
    callback.store(newCallback, std::memory_order_release);
    return S_OK;
}

void TestSignalInput::allocatePool(std::size_t slotCount) {
    const SignalFormat& format = *videoFormat;
    // Sized for the largest packet of the mode, so every frame's sound fits. At 59.94 Hz that is
    // 801 sample frames of two channels, or 1602 samples; without audio the buffer is empty.
    const std::size_t audioSamples =
        audioOn ? static_cast<std::size_t>(maxAudioSampleFramesPerFrame(format)) * kAudioChannels
                : 0;
    pool.clear();
    pool.reserve(slotCount);
    for (std::size_t i = 0; i < slotCount; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->video.resize(renderer->frameBytes());
        slot->audio.resize(audioSamples);
        slot->frame.emplace(slot->video.data(), format.width, format.height,
                            deviceOptions.failingCall == DeviceCall::GetVideoFrameBytes);
        slot->packet.emplace(slot->audio.data(),
                             deviceOptions.failingCall == DeviceCall::GetAudioPacketBytes);
        pool.push_back(std::move(slot));
    }
}

void TestSignalInput::fillSlot(Slot& slot, std::uint64_t frameIndex) {
    // A part that is switched off is not rendered. Its buffer keeps old contents, but
    // handToCallback passes null for that part, so they are never shown.
    if (deviceOptions.deliverVideo) {
        renderer->render(frameIndex, slot.video.data());
    }
    if (audioOn && deviceOptions.deliverAudio) {
        slot.packet->sampleFrames =
            static_cast<long>(renderAudio(*videoFormat, frameIndex, slot.audio.data()));
    }
}

void TestSignalInput::handToCallback(Slot& slot) {
    IDeckLinkInputCallback* target = callback.load(std::memory_order_acquire);
    if (target == nullptr) {
        return; // nobody listens: the frame is gone, as on a card
    }
    IDeckLinkVideoInputFrame* frame = deviceOptions.deliverVideo ? &*slot.frame : nullptr;
    IDeckLinkAudioInputPacket* packet =
        audioOn && deviceOptions.deliverAudio ? &*slot.packet : nullptr;
    target->VideoInputFrameArrived(frame, packet);
    // Counts only frames that reached a callback; those that found no listener return earlier and
    // are not included.
    delivered.fetch_add(1, std::memory_order_relaxed);
}

HRESULT TestSignalInput::StartStreams() {
    record("StartStreams");
    if (deviceOptions.failingCall == DeviceCall::StartStreams) {
        return E_FAIL;
    }
    if (streamsRunning) {
        return E_ACCESSDENIED;
    }
    if (!videoFormat) {
        return E_FAIL;
    }
    // Each run counts from zero, so totals of an earlier run are lost here, not when streams stop.
    produced.store(0, std::memory_order_relaxed);
    dropped.store(0, std::memory_order_relaxed);
    delivered.store(0, std::memory_order_relaxed);
    available.store(0, std::memory_order_relaxed);
    streamsRunning = true;

    if (deviceOptions.manualDelivery) {
        // One slot is enough, since deliverFrame finishes with it before returning.
        allocatePool(1);
        nextManualFrame = 0;
        return S_OK;
    }

    // Everything the threads touch is allocated and built here, before they start: the pool,
    // the queue and the tone tables (made on first use).
    leftToneSample(0);
    // The queue can hold queueCapacity slots while the producer fills one more and the callback
    // reads another. With a capacity of 3 that makes 5 slots, so the producer always finds a free
    // one. Fewer would let it pop from an empty list.
    const std::size_t slotCount = queueCapacity + 2;
    allocatePool(slotCount);
    ring.assign(queueCapacity, 0);
    ringHead = 0;
    ringSize = 0;
    freeSlots.clear();
    freeSlots.reserve(slotCount);
    for (std::size_t i = 0; i < slotCount; ++i) {
        freeSlots.push_back(i);
    }
    stopRequested = false;

    // Taken once before the threads exist, so the time they need to start does not move the frame
    // deadlines.
    const auto start = std::chrono::steady_clock::now();
    delivery = std::thread([this] { deliverFrames(); });
    producer = std::thread([this, start] { produceFrames(start); });
    return S_OK;
}

void TestSignalInput::stopThreads() {
    // Makes a repeated stop harmless, which matters because both StopStreams and the destructor
    // call this; manual delivery has no threads and also leaves here.
    if (!producer.joinable() && !delivery.joinable()) {
        return;
    }
    {
        // The flag is set under the mutex so that neither thread can test it, miss the change and
        // then sleep through the notification.
        std::lock_guard lock(mutex);
        stopRequested = true;
    }
    producerWake.notify_all();
    deliveryWake.notify_all();
    if (producer.joinable()) {
        producer.join();
    }
    if (delivery.joinable()) {
        delivery.join();
    }
    deliveryThreadId.store(std::thread::id(), std::memory_order_relaxed);
    available.store(0, std::memory_order_relaxed);
}

HRESULT TestSignalInput::StopStreams() {
    record("StopStreams");
    if (deliveryThreadId.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        return E_FAIL; // a thread cannot join itself
    }
    if (deviceOptions.failingCall == DeviceCall::StopStreams) {
        return E_FAIL;
    }
    stopThreads();
    // Cleared only after both threads have ended, because this flag is what lets the Enable and
    // Disable calls change the shared setup again.
    streamsRunning = false;
    return S_OK;
}

HRESULT TestSignalInput::GetAvailableVideoFrameCount(std::uint32_t* availableFrameCount) {
    if (availableFrameCount == nullptr) {
        return E_POINTER;
    }
    *availableFrameCount = available.load(std::memory_order_acquire);
    return S_OK;
}

HRESULT TestSignalInput::deliverFrame(std::uint32_t waitingFrames) {
    if (!deviceOptions.manualDelivery || !streamsRunning ||
        callback.load(std::memory_order_acquire) == nullptr) {
        return E_FAIL;
    }
    Slot& slot = *pool.front();
    fillSlot(slot, nextManualFrame++);
    produced.fetch_add(1, std::memory_order_relaxed);
    // The caller chooses the backlog that GetAvailableVideoFrameCount reports during the callback,
    // which lets a pretended queue be shown without one existing. It returns to 0 afterwards.
    available.store(waitingFrames, std::memory_order_release);
    handToCallback(slot);
    available.store(0, std::memory_order_release);
    return S_OK;
}

void TestSignalInput::produceFrames(std::chrono::steady_clock::time_point start) {
    const SignalFormat format = *videoFormat;
    for (std::uint64_t k = 0;; ++k) {
        // Frame k is complete at the end of its period. Every deadline is computed from the
        // start, so lateness in one frame never shifts the next.
        const auto deadline = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                          frameStartNanoseconds(format, k + 1)));
        std::size_t index;
        {
            std::unique_lock lock(mutex);
            // Sleeps until the deadline but wakes at once for a stop: true means stop, false means
            // the frame is due. At 60 Hz, frame 0 is due 16,666,666 ns after the start.
            if (producerWake.wait_until(lock, deadline, [this] { return stopRequested; })) {
                return;
            }
            index = freeSlots.back();
            freeSlots.pop_back();
        }
        // Rendered without the mutex so that delivery can go on meanwhile. The slot is in neither
        // the queue nor the free list, so only this thread touches it.
        fillSlot(*pool[index], k);
        {
            std::lock_guard lock(mutex);
            // A full queue gives up its oldest frame, so a slow callback never holds up the
            // producer. With capacity 3, head 1 and size 3, slot ring[1] is freed, head becomes 2
            // and size 2, and the new index goes to (2 + 2) % 3 = 1.
            if (ringSize == queueCapacity) {
                freeSlots.push_back(ring[ringHead]);
                ringHead = (ringHead + 1) % queueCapacity;
                --ringSize;
                dropped.fetch_add(1, std::memory_order_relaxed);
            }
            ring[(ringHead + ringSize) % queueCapacity] = index;
            ++ringSize;
            available.store(static_cast<std::uint32_t>(ringSize), std::memory_order_release);
            produced.fetch_add(1, std::memory_order_relaxed);
        }
        deliveryWake.notify_one();
    }
}

void TestSignalInput::deliverFrames() {
    deliveryThreadId.store(std::this_thread::get_id(), std::memory_order_relaxed);
    std::unique_lock lock(mutex);
    for (;;) {
        deliveryWake.wait(lock, [this] { return stopRequested || ringSize > 0; });
        // A stop wins over waiting frames: whatever is still queued is not delivered.
        if (stopRequested) {
            return;
        }
        const std::size_t index = ring[ringHead];
        ringHead = (ringHead + 1) % queueCapacity;
        --ringSize;
        available.store(static_cast<std::uint32_t>(ringSize), std::memory_order_release);
        // The callback runs without the mutex, so it may take long while the producer goes on
        // queueing and dropping frames.
        lock.unlock();
        handToCallback(*pool[index]);
        lock.lock();
        // Returned only after the callback, since the producer may overwrite a free slot at once
        // and the callback was reading its bytes.
        freeSlots.push_back(index);
    }
}

} // namespace lumo::decklink
