// ALSA writes the errors of its device probing to standard error ("ALSA lib pcm.c:...: Unknown
// PCM cards.pcm.surround51") every time SDL looks for a sound device on a machine whose card
// lacks some of the surround devices it asks about. Nothing is wrong then, and what does go
// wrong with the sound the sound output reports itself, as a warning line.
#pragma once

namespace lumo::audio_out {

// Drops ALSA's own error messages from here on, for the whole process. Called before the sound
// output opens its device; SDL then loads the same ALSA library and inherits the setting.
void silenceAlsaErrorOutput();

// PipeWire's client library, which SDL loads when it tries the PipeWire driver (chosen, or the
// next after others that failed), writes its own errors to standard error ("pw.conf ... can't
// load default config client.conf" where the library is installed without PipeWire itself).
// Nothing is wrong then either: SDL goes on, and the sound output says what failed. Sets
// PIPEWIRE_DEBUG to 0 (no messages) unless the user set it. Called before any other thread
// starts, since it changes the environment.
void silencePipeWireErrorOutput();

} // namespace lumo::audio_out
