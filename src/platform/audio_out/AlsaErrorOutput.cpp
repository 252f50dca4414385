/*
 * Installs a do-nothing error handler in ALSA.
 */
#include "platform/audio_out/AlsaErrorOutput.h"

#include <alsa/asoundlib.h>

namespace lumo::audio_out {
namespace {

// Needed because a null handler would restore ALSA's default one, which prints.
extern "C" void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

} // namespace

void silenceAlsaErrorOutput() {
    snd_lib_error_set_handler(&ignoreAlsaError);
}

} // namespace lumo::audio_out
