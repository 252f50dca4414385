// What the presenter's key callback reaches: the key bindings, which live on a floor above the
// presenter and are made for it by the program (see GLPresenter's KeyHandlerFactory).
#pragma once

namespace lumo {

class KeyHandler {
public:
    virtual ~KeyHandler() = default;

    // Main thread, inside the window's event processing: key is an old-style key code
    // (platform/window/Window.h), action kPress or kRelease, both as the window reported them.
    virtual void onKey(int key, int action) = 0;
};

} // namespace lumo
