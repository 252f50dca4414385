// Lines for the screen from threads that cannot reach the on-screen console (which belongs to
// the main thread): any thread posts, the main thread takes them once per step and shows them.
// Posting takes a lock; asking whether any wait costs one atomic load.
#pragma once

#include <string>
#include <vector>

namespace lumo {

// Any thread. At most a few dozen wait; older ones are dropped first.
void postScreenNotice(std::string text);
// "Warning: <text>" in the log (a warning line), and the text on the screen.
void warnOnScreen(const std::string& text);

// Main thread: whether any wait, and the ones that do, oldest first.
bool screenNoticesWaiting() noexcept;
std::vector<std::string> takeScreenNotices();

} // namespace lumo
