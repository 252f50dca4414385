// The DTS path fed arbitrary bytes in packets of arbitrary sizes: no read or write outside the
// packets and the path's own buffers (each packet ends at a guard page, so that even the
// decoder library's reads past it stop the run), and no other failure than the path's own
// checks (a stream that is not 5.1 ends the run as it ends the program).
#include "FuzzPackets.h"
#include "audio/DTSDecoder.h"
#include "base/RTAssert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        lumo::fuzz::fuzzPath<lumo::DTSDecoder>(
            data, size,
            [](lumo::DTSDecoder& decoder, std::int32_t frames, std::uint8_t* packet, float boost) {
                decoder.decodeDTS(frames, packet, boost);
            });
    } catch (const lumo::RTAssertException&) {
        // A failed check of the path (a stream that is not 5.1): the program would end here.
    }
    return 0;
}
