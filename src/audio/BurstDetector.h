// Finds the compressed sound a source sends over its digital audio in the words of 16-bit stereo
// packets, whether or not a decoder is on: IEC 61937 bursts announce themselves by a preamble of
// four 16-bit words, Pa = 0xF872 and Pb = 0x4E1F (a 32-bit sync that plain PCM hardly ever
// holds), Pc whose low five bits name the data type, and Pd the length of the payload that
// follows. The renderer never plays those bytes as PCM: full-scale noise otherwise, at every
// start of a stream before a decoder has found its first frame, and all along while no decoder
// for the stream is on.
//
// scan() reports, for each packet, the first byte that belongs to a burst (its preamble, or the
// rest of a payload that began in an earlier packet) and the kind of stream the bursts carry.
// The bytes before it are PCM; everything after it is treated as bitstream for that packet (the
// stuffing between bursts is zeros, and PCM that resumes within the packet of a burst's end is
// lost for that packet only). A preamble split across two packets is found from the last six
// bytes of the earlier ones; a packet that ends after Pa and Pb counts from Pa on (Pb alone is a
// sample at 61 % of full scale).
//
// Threads: scan() runs on the capture thread only; it reads the packet and allocates nothing.
#pragma once

#include <array>
#include <cstdint>

namespace lumo {

class BurstDetector {
public:
    enum class Kind : std::uint8_t {
        none,  // no burst in the packet: PCM
        ac3,   // AC-3 (data type 1)
        dts,   // DTS (types 11 to 13, and 17, whose core a DTS decoder finds)
        other, // any other data type (pause and null bursts, E-AC-3, MPEG, ...): not decoded
    };
    struct Packet {
        std::int64_t firstByte = 0; // the packet's size when it holds no burst
        Kind kind = Kind::none;     // the kind of the last burst the packet holds
    };

    // The largest payload a preamble can announce (Pd, a 16-bit count, read as bytes).
    static constexpr std::int64_t kMaxPayloadBytes = 65535;

    // One packet of sampleFrameCount stereo frames of 16-bit little-endian words.
    Packet scan(std::int32_t sampleFrameCount, const void* samples);

    // The kind of a data type (Pc's low five bits); none for the reserved types.
    static Kind kindOf(int dataType);
    // The payload bytes Pd announces for a data type: bits for AC-3, the MPEG types and DTS
    // types I to III, bytes for the later types.
    static std::int64_t payloadBytes(int dataType, std::uint16_t pd);

private:
    // Capture thread only. Bytes of the last payload still to come in later packets, and its kind.
    std::int64_t payloadLeft_ = 0;
    Kind payloadKind_ = Kind::none;
    // The last bytes of the stream so far (fewer at its start), where a preamble split across a
    // packet boundary begins.
    static constexpr int kTailBytes = 6;
    std::array<std::uint8_t, kTailBytes> tail_{};
    int tailBytes_ = 0;
};

} // namespace lumo
