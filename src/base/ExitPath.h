// The one way the program ends normally: the window's close request and the exit action both
// shut the presenter down and then call exitPath(), which puts the saved system settings back
// and ends the process at once with exit code 0. The entry point installs the handler.
#pragma once

#include <functional>

namespace lumo {

// Main thread. Replaces the handler; an empty function removes it.
void setExitPath(std::function<void()> handler);

// Runs the installed handler, which does not return. Without one (a presenter made by a test)
// it returns at once.
void exitPath();

} // namespace lumo
