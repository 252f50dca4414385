/*
 * Feeds decoded blocks of samples to one output stream and discards a block when too much is
 * already queued there. setFillLevel moves the limit that pushBlock tests.
 */
#include "audio/SurroundOutput.h"

#include "base/RTAssert.h"
#include "base/stuff.h"

#include <algorithm>

namespace lumo {

SurroundOutput::SurroundOutput(audio_out::AudioOutput& output, audio_out::StreamHandle stream)
    : output_(output)
    , stream_(stream) {}

void SurroundOutput::pushBlock(const Block& block, const char* failureMessage) {
    // A failed level query (-1) reads as the largest level, as everywhere in the renderer.
    const auto level = static_cast<std::uint32_t>(output_.bufferedBytes(stream_));
    // A level equal to the limit still passes.
    if (level > limit_) {
        logText(timeStampLine() +
                formatString("AUDIO BUFFER OVERRUN: %u > (AUDIO_BUF_OVERRUN_LIMIT * 6)\n", level));
        ++dropped_;
        return;
    }
    RT_ASSERT("Audio", output_.push(stream_, block.data(), kBlockBytes) != -1,
              "BASS_StreamPutData(dtsStream, bassBuffer, BBUFFER_LENGTH * sizeof(float)) != -1",
              failureMessage);
}

void SurroundOutput::setFillLevel(std::uint32_t fillBytes) {
    if (fillBytes == fill_) {
        return;
    }
    fill_ = fillBytes;
    // A fill of 72,000 gives 48,000 of room and a limit of 120,000; a fill of 36,000 gives 24,000,
    // raised to 48,000, so 84,000.
    limit_ = fillBytes + std::max(kOverrunRoomBytes, fillBytes / 3 * 2);
}

} // namespace lumo
