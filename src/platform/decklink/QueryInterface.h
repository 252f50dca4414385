// QueryInterface as the devices' objects answer it.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"

namespace lumo::decklink {

// How a device's call log names a QueryInterface call.
inline const char* queryCallName(REFIID iid) {
    return iid == IID_IDeckLinkInput ? "QueryInterface(IID_IDeckLinkInput)"
                                     : "QueryInterface(other)";
}

// QueryInterface of an object that offers IUnknown and own (which may be IUnknown itself):
// either hands out the object as Interface, with a reference added, or nothing.
template <typename Interface, typename Object>
HRESULT queryOwn(Object* self, REFIID iid, REFIID own, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (iid != IID_IUnknown && iid != own) {
        return E_NOINTERFACE;
    }
    self->AddRef();
    *object = static_cast<Interface*>(self);
    return S_OK;
}

// QueryInterface of a device: the device itself for IUnknown and IDeckLink, its input for
// IDeckLinkInput (handOutInput(object) sets *object, with a reference added, and says how it
// went), nothing for anything else.
template <typename HandOutInput>
HRESULT queryDevice(IDeckLink* self, REFIID iid, void** object, HandOutInput&& handOutInput) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDeckLink) {
        self->AddRef();
        *object = self;
        return S_OK;
    }
    if (iid != IID_IDeckLinkInput) {
        return E_NOINTERFACE;
    }
    return handOutInput(object);
}

} // namespace lumo::decklink
