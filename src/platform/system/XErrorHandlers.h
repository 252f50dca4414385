// Xlib's two process-wide error handlers. Xlib's own end the process with exit code 1, with
// no chance to put the desktop settings back: a protocol error (a request on a window that was
// destroyed) and a lost connection (the window killed with xkill or `xdotool windowkill`, the
// server gone) become calls of the program's own instead.
//
// Both run inside the Xlib call that met the error, on the thread that made it (the main
// thread here), for any connection of the process. Code that traps the errors of its own
// requests (GLFW, the display-mode handling) puts these back when it is done.
#pragma once

#include <string>

namespace lumo::system {

// `onProtocolError` gets a description of the error ("BadWindow (invalid Window parameter) on
// request 3.0 for resource 0x1a00002") and returns; it must not make X requests on the
// connection that failed. `onConnectionLost` gets the name of the display whose connection
// broke and must not return: when it does, the process ends at once with exit code 0.
void installXErrorHandlers(void (*onProtocolError)(const std::string& description),
                           void (*onConnectionLost)(const std::string& displayName));

} // namespace lumo::system
