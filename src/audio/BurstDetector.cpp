#include "audio/BurstDetector.h"

#include <algorithm>
#include <cstring>

namespace lumo {
namespace {

constexpr int kPreambleBytes = 8;

// Pa and Pb as little-endian words.
bool isSync(const std::uint8_t* at) {
    return at[0] == 0x72 && at[1] == 0xF8 && at[2] == 0x1F && at[3] == 0x4E;
}

} // namespace

BurstDetector::Kind BurstDetector::kindOf(int dataType) {
    switch (dataType) {
    case 1:
        return Kind::ac3;
    case 11:
    case 12:
    case 13:
    case 17:
        return Kind::dts;
    default:
        // 23 and above are reserved (and 31 extends the type into Pc's upper bits, which no
        // carrier we decode uses).
        return dataType <= 22 ? Kind::other : Kind::none;
    }
}

std::int64_t BurstDetector::payloadBytes(int dataType, std::uint16_t pd) {
    return dataType <= 13 ? (pd + 7) / 8 : pd;
}

BurstDetector::Packet BurstDetector::scan(std::int32_t sampleFrameCount, const void* samples) {
    const auto* bytes = static_cast<const std::uint8_t*>(samples);
    const std::int64_t size = std::max<std::int64_t>(sampleFrameCount, 0) * 4;
    Packet packet{size, Kind::none};
    // Where the search for a preamble begins: behind the rest of a payload.
    std::int64_t from = 0;
    // A burst at `position` (negative: it began in the earlier packets) with its preamble at
    // `preamble`; false when its data type is reserved.
    auto take = [&](std::int64_t position, const std::uint8_t* preamble) {
        const int type = preamble[4] & 0x1F;
        const Kind kind = kindOf(type);
        if (kind == Kind::none) {
            return false;
        }
        const auto pd = static_cast<std::uint16_t>(preamble[6] | preamble[7] << 8);
        const std::int64_t end = position + kPreambleBytes + payloadBytes(type, pd);
        packet.firstByte = std::min(packet.firstByte, std::max<std::int64_t>(position, 0));
        packet.kind = kind;
        payloadLeft_ = std::max<std::int64_t>(end - size, 0);
        payloadKind_ = kind;
        from = std::max(from, end + (end & 1));
        return true;
    };

    if (payloadLeft_ > 0) {
        packet.firstByte = 0;
        packet.kind = payloadKind_;
        const std::int64_t covered = std::min(payloadLeft_, size);
        payloadLeft_ -= covered;
        from = covered + (covered & 1);
    } else if (tailBytes_ > 0) {
        // A preamble that begins in the last bytes of the earlier packets.
        std::array<std::uint8_t, kTailBytes + kPreambleBytes> joined{};
        std::memcpy(joined.data(), tail_.data(), static_cast<std::size_t>(tailBytes_));
        const auto head = static_cast<int>(std::min<std::int64_t>(size, kPreambleBytes));
        std::memcpy(joined.data() + tailBytes_, bytes, static_cast<std::size_t>(head));
        for (int p = 0; p < tailBytes_ && p + kPreambleBytes <= tailBytes_ + head; p += 2) {
            if (isSync(joined.data() + p) && take(p - tailBytes_, joined.data() + p)) {
                break;
            }
        }
    }
    for (std::int64_t i = from; i + 4 <= size;) {
        if (!isSync(bytes + i)) {
            i += 2;
            continue;
        }
        if (i + kPreambleBytes > size) {
            // Pa and Pb end the packet; the next one brings Pc and Pd.
            packet.firstByte = std::min(packet.firstByte, i);
            break;
        }
        if (take(i, bytes + i)) {
            i = from; // behind the payload
            if (payloadLeft_ > 0) {
                break;
            }
        } else {
            i += 2;
        }
    }

    // Keep the stream's last bytes.
    if (size >= kTailBytes) {
        std::memcpy(tail_.data(), bytes + size - kTailBytes, kTailBytes);
        tailBytes_ = kTailBytes;
    } else if (size > 0) {
        const int keep = std::min(tailBytes_, kTailBytes - static_cast<int>(size));
        std::memmove(tail_.data(), tail_.data() + tailBytes_ - keep,
                     static_cast<std::size_t>(keep));
        std::memcpy(tail_.data() + keep, bytes, static_cast<std::size_t>(size));
        tailBytes_ = keep + static_cast<int>(size);
    }
    return packet;
}

} // namespace lumo
