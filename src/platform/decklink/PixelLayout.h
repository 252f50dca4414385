// The tight layout of a frame in each pixel format a frame may arrive in: how many planes, and
// the bytes of a row and the rows of each. What a frame's planes are copied into when they are
// handed on whole, and what the presenter's textures are made for. Widths are even (every
// mode's are); a 4:2:0 frame of an odd height has its last chroma row for its last picture row.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"

#include <cstddef>

namespace lumo::decklink {

// Whether frames may arrive in this format.
constexpr bool knownPixelFormat(BMDPixelFormat format) {
    return format == bmdFormat8BitYUV || format == bmdFormat8BitYUYV || format == bmdFormatNV12 ||
           format == bmdFormatP010 || format == bmdFormatI422 || format == bmdFormatI420;
}

// 1 for the packed formats, 2 for NV12 and P010, 3 for the planar ones; 0 for an unknown one.
constexpr int planeCount(BMDPixelFormat format) {
    if (format == bmdFormat8BitYUV || format == bmdFormat8BitYUYV) {
        return 1;
    }
    if (format == bmdFormatNV12 || format == bmdFormatP010) {
        return 2;
    }
    if (format == bmdFormatI422 || format == bmdFormatI420) {
        return 3;
    }
    return 0;
}

// The bytes of one tight row of plane `plane` of a frame `width` pixels wide (0 past the last).
constexpr std::size_t planeRowBytes(BMDPixelFormat format, int width, int plane) {
    if (plane < 0 || plane >= planeCount(format)) {
        return 0;
    }
    const std::size_t w = static_cast<std::size_t>(width);
    if (format == bmdFormat8BitYUV || format == bmdFormat8BitYUYV) {
        return w * 2;
    }
    if (format == bmdFormatP010) {
        return w * 2; // 16-bit luma, or half as many 16-bit U V pairs
    }
    if (format == bmdFormatNV12) {
        return w; // luma, or half as many U V pairs
    }
    return plane == 0 ? w : w / 2;
}

// The rows of plane `plane` of a frame `height` rows high (0 past the last).
constexpr int planeRows(BMDPixelFormat format, int height, int plane) {
    if (plane < 0 || plane >= planeCount(format)) {
        return 0;
    }
    const bool halfRows = plane > 0 && (format == bmdFormatNV12 || format == bmdFormatP010 ||
                                        format == bmdFormatI420);
    return halfRows ? (height + 1) / 2 : height;
}

// Where plane `plane` starts in a tight frame (the planes one after the other).
constexpr std::size_t planeOffset(BMDPixelFormat format, int width, int height, int plane) {
    std::size_t offset = 0;
    for (int p = 0; p < plane; ++p) {
        offset += planeRowBytes(format, width, p) *
                  static_cast<std::size_t>(planeRows(format, height, p));
    }
    return offset;
}

// The bytes of a tight frame of that format and size.
constexpr std::size_t tightFrameBytes(BMDPixelFormat format, int width, int height) {
    return planeOffset(format, width, height, planeCount(format));
}

// The most bytes a tight frame of that size takes in any format (P010's three a pixel).
constexpr std::size_t largestFrameBytes(int width, int height) {
    return tightFrameBytes(bmdFormatP010, width, height);
}

} // namespace lumo::decklink
