/*
 * Quiets ALSA through an error handler that does nothing, and PipeWire through an environment
 * variable.
 */
#include "platform/audio_out/AlsaErrorOutput.h"

#include <alsa/asoundlib.h>
#include <cstdlib>

namespace lumo::audio_out {
namespace {

extern "C" void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

} // namespace

void silenceAlsaErrorOutput() {
    snd_lib_error_set_handler(&ignoreAlsaError);
}

void silencePipeWireErrorOutput() {
    // The final 0 makes setenv keep a value that is already set.
    setenv("PIPEWIRE_DEBUG", "0", 0);
}

} // namespace lumo::audio_out
