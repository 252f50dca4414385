// Decoding and conversion (decoder thread). Turns decoded pictures into the capture format: UYVY
// (8-bit 4:2:2, bytes U Y0 V Y1) at the mode's size, BT.709 limited range, as the presenter expects
// of every frame.
//
// A picture that already is UYVY at that size is copied as it is. Everything else goes through
// libswscale (its fast unscaled path at the same size, bilinear scaling otherwise):
//   - BT.709 pictures, and pictures without a colour space of 720 lines or more, keep their
//     matrix; full-range pictures (JPEG-style) are brought to limited range;
//   - BT.601 (SD), FCC, SMPTE 240M and BT.2020 pictures, and those without a colour space under
//     720 lines (taken as BT.601), are converted to BT.709 through RGB;
//   - RGB pictures are converted with the BT.709 matrix.
// Primaries and transfer are not converted: an HDR or wide-gamut picture looks washed out.
#pragma once

#include <cstdint>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace lumo::decklink {

class MediaVideoConverter {
public:
    MediaVideoConverter(int width, int height);
    ~MediaVideoConverter();
    MediaVideoConverter(const MediaVideoConverter&) = delete;
    MediaVideoConverter& operator=(const MediaVideoConverter&) = delete;

    // Writes the picture as width * height * 2 bytes of UYVY to out. False when the picture
    // cannot be converted (an unknown pixel format); out is then untouched.
    bool convert(const AVFrame& frame, std::uint8_t* out);

    // Whether a picture of this format and size passes without conversion.
    static bool isCaptureFormat(int pixelFormat, int width, int height, int outWidth,
                                int outHeight);

private:
    struct Key {
        int width = 0, height = 0, format = -1, colorspace = -1, range = -1;
        bool operator==(const Key&) const = default;
    };
    bool prepare(const Key& key);
    void release();

    const int width_;
    const int height_;
    Key key_;
    bool throughRgb_ = false;
    SwsContext* direct_ = nullptr;  // source to UYVY, or source to RGB when throughRgb_
    SwsContext* fromRgb_ = nullptr; // RGB to UYVY when throughRgb_
    std::vector<std::uint8_t> rgb_; // the intermediate picture, at the output size
    int rgbStride_ = 0;
};

} // namespace lumo::decklink
