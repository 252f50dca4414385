// The Dolby Digital path fed arbitrary bytes in packets of arbitrary sizes: no read or write
// outside the packets and the staging area (each packet ends at a guard page, so that even the
// decoder library's reads past it stop the run), and no failure at all.
#include "FuzzPackets.h"
#include "audio/DDDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lumo::fuzz::fuzzPath<lumo::DDDecoder>(
        data, size,
        [](lumo::DDDecoder& decoder, std::int32_t frames, std::uint8_t* packet, float boost) {
            decoder.decodeDD(frames, packet, boost);
        });
    return 0;
}
