// ALSA writes the errors of its device probing to standard error ("ALSA lib pcm.c:...: Unknown
// PCM cards.pcm.surround51") every time SDL looks for a sound device on a machine whose card
// lacks some of the surround devices it asks about. Nothing is wrong then, and what does go
// wrong with the sound the sound output reports itself, as a warning line.
#pragma once

namespace lumo::audio_out {

// Drops ALSA's own error messages from here on, for the whole process. Called before the sound
// output opens its device; SDL then loads the same ALSA library and inherits the setting.
void silenceAlsaErrorOutput();

} // namespace lumo::audio_out
