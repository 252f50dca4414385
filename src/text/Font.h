// The one font of the on-screen text and the one text primitive.
//
// "font.ttf" in the working directory is baked once, at 44 pixels, into a 512 x 512 alpha
// atlas holding the characters 32 to 127. drawText draws a string from it as textured quads in
// immediate mode, or only measures it.
//
// Text units: positions are in half pixels of the drawing area (the console's areaWidth x
// areaHeight), from its top-left corner, x to the right and y downward; (x, y) maps to NDC
// (x / W - 1, 1 - y / H). One atlas pixel spans one text unit. The y of a line is its baseline.
//
// Main thread only, with the GL context current. drawText relies on the presenter's draw-step
// state: fixed-function pipeline, texture unit 0 active, GL_TEXTURE_2D enabled, and identity
// matrices apart from what the caller pushes. Glyphs take their colour from the current colour
// and their alpha from the atlas (GL_MODULATE); the caller enables blending.
#pragma once

namespace lumo {

inline constexpr const char* kFontFileName = "font.ttf";
// A larger font file is refused, not cut: its tables would lie past what was read.
inline constexpr long kMaxFontFileBytes = 1048576;
inline constexpr float kFontPixelHeight = 44.0f;
inline constexpr int kAtlasSize = 512;
inline constexpr int kFirstCharacter = 32;
inline constexpr int kCharacterCount = 96; // 32 to 127 inclusive
inline constexpr float kLineFeedUnits = 38.0f;

// Extent of a string in NDC: the largest left edge of any glyph quad and the smallest top edge
// of any glyph quad (so the left edge of the rightmost glyph and the top of the lowest one, not
// their far edges). A string that draws no glyph has the extent (-100, 100).
struct TextExtent {
    float maxLeft = -100.0f;
    float minTop = 100.0f;
};

// Loads the font unless that has been done: reads font.ttf whole, checks that it is a TrueType
// font whose tables lie inside the file, bakes the atlas, uploads it as a GL_ALPHA texture
// (left bound on GL_TEXTURE_2D) and sets glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA),
// the blend function every translucent thing on screen relies on. A missing, unreadable,
// empty, oversized or malformed file gives one warning line; the blend function is set all the
// same, no texture is made, and no text is drawn for the rest of the run. Returns whether a
// usable font is loaded. Run by the first drawText.
bool loadFont();

// Whether loadFont has run (with or without a usable font).
bool fontLoaded();

// Draws the NUL-terminated byte string at (x, y) in text units, or with measureOnly only
// measures it, and returns its extent. Bytes 32 to 127 are glyphs; every other byte draws
// nothing and does not move the pen; a line feed then returns the pen to x and 38 units down.
// Glyph corners are placed at floor(pen + offset + 0.5). Drawing binds the font texture and
// leaves texture 0 bound; measuring changes no GL state (beyond the first loadFont). Uses the
// area of Console::instance().
TextExtent drawText(const char* text, float x, float y, bool measureOnly);
// The same within a drawing area of areaWidth x areaHeight pixels.
TextExtent drawText(const char* text, float x, float y, bool measureOnly, int areaWidth,
                    int areaHeight);

// Deletes the font texture and forgets the font, so that the next drawText loads font.ttf
// again. The program never calls it (the atlas lives as long as the run); code that makes a new
// GL context or another font file, as tests do, calls it while the old context is current.
void unloadFont();

} // namespace lumo
