// A device that owns one input for its whole life, as the media and V4L2 devices do: it hands
// the input out for IID_IDeckLinkInput and answers its own calls, each recorded in the options'
// call log as every device's calls are. Any thread may call it; its reference count is atomic.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/QueryInterface.h"

#include <atomic>
#include <cstddef>

namespace lumo::decklink {

// Input: an input class with `static Input* create(const DeviceOptions&)` (one reference, the
// caller's). live counts the devices in existence.
template <typename Input>
class InputDevice final : public IDeckLink {
public:
    // A new device (one reference, the caller's).
    static InputDevice* create(const DeviceOptions& options, std::atomic<std::size_t>& live) {
        return new InputDevice(options, live);
    }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (options_.callLog) {
            options_.callLog->record(queryCallName(iid));
        }
        return queryDevice(this, iid, object, [this](void** input) -> HRESULT {
            input_->AddRef();
            *input = static_cast<IDeckLinkInput*>(input_);
            return S_OK;
        });
    }
    ULONG AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        if (options_.callLog) {
            options_.callLog->record("Release(device)");
        }
        const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT GetModelName(std::wstring* modelName) override {
        if (options_.callLog) {
            options_.callLog->record("GetModelName");
        }
        if (modelName == nullptr) {
            return E_POINTER;
        }
        *modelName = options_.modelName;
        return S_OK;
    }

private:
    InputDevice(const DeviceOptions& options, std::atomic<std::size_t>& live)
        : options_(options)
        , input_(Input::create(options))
        , live_(live) {
        live_.fetch_add(1, std::memory_order_relaxed);
    }
    ~InputDevice() {
        input_->Release();
        live_.fetch_sub(1, std::memory_order_relaxed);
    }

    const DeviceOptions options_;
    Input* const input_; // one reference, held for the device's lifetime
    std::atomic<std::size_t>& live_;
    std::atomic<ULONG> references_{1};
};

} // namespace lumo::decklink
