// How the frame loop runs between steps, chosen by LUMO_FRAME_LOOP:
//   spin (the default)  steps back to back, as fast as the main thread can go
//   wait                the main thread sleeps until a new frame is published, a window event
//                       may be waiting, a signal or a failure wakes it, or a timed duty (the
//                       idle cursor's hiding, a statistics probe record) is due
// Both show a frame at the first step after it was published; waiting leaves the core idle
// while no frame comes, and costs a wake-up (tens of microseconds) per frame.
#pragma once

namespace lumo {

enum class FrameLoopMode { Wait, Spin };

// Reads LUMO_FRAME_LOOP: unset or empty is the default; "wait" and "spin" (in any case) choose;
// any other value is a warning line and the default.
FrameLoopMode frameLoopModeFromEnvironment();

const char* frameLoopModeName(FrameLoopMode mode);

} // namespace lumo
