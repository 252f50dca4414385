// The Dolby Digital path fed arbitrary bytes in packets of arbitrary sizes: no read or write
// outside the packets and the staging area (each packet ends at a guard page, so that even the
// decoder library's reads past it stop the run), and no failure at all.
#include "FuzzPackets.h"
#include "audio/DDDecoder.h"
#include "audio/SurroundOutput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lumo::fuzz::Settings settings;
    if (!lumo::fuzz::readSettings(data, size, settings)) {
        return 0;
    }
    lumo::fuzz::LevelOutput output(settings.level);
    lumo::SurroundOutput surround(output, 1);
    lumo::fuzz::Guarded<lumo::DDDecoder> decoder(surround);
    lumo::fuzz::forEachPacket(data + lumo::fuzz::kSettingsBytes, size - lumo::fuzz::kSettingsBytes,
                              settings.seed, [&](std::int32_t frames, std::uint8_t* packet) {
                                  decoder->decodeDD(frames, packet, settings.boostFactor);
                              });
    return 0;
}
