#include "platform/system/XErrorHandlers.h"

#include <cstdio>
#include <cstdlib>

// Last: Xlib defines macros (None, Status, Bool) that can break headers included after it.
#include <X11/Xlib.h>

namespace lumo::system {
namespace {

// Set once by installXErrorHandlers on the main thread, before any X connection is opened.
void (*protocolErrorAction)(const std::string&) = nullptr;
void (*connectionLostAction)(const std::string&) = nullptr;

int onXError(Display* display, XErrorEvent* event) {
    char text[160] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    char where[96];
    std::snprintf(where, sizeof where, " on request %u.%u for resource 0x%lx",
                  static_cast<unsigned>(event->request_code),
                  static_cast<unsigned>(event->minor_code), event->resourceid);
    if (protocolErrorAction != nullptr) {
        protocolErrorAction(std::string(text) + where);
    }
    return 0;
}

int onXIOError(Display* display) {
    const char* name = DisplayString(display);
    if (connectionLostAction != nullptr) {
        connectionLostAction(name != nullptr ? name : "");
    }
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

void installXErrorHandlers(void (*onProtocolError)(const std::string&),
                           void (*onConnectionLost)(const std::string&)) {
    protocolErrorAction = onProtocolError;
    connectionLostAction = onConnectionLost;
    XSetErrorHandler(&onXError);
    XSetIOErrorHandler(&onXIOError);
}

} // namespace lumo::system
