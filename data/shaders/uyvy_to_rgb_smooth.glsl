// UYVY to RGB, BT.709. Each texel of the source holds one group of two pixels as uploaded with
// GL_ABGR_EXT: alpha = U, blue = Y0, green = V, red = Y1. Row 0 of the source is the first
// (top) row of the frame; the output is written upright in GL's convention (row 0 at the
// bottom), so that every later pass, the window and the screenshots see the picture the right
// way up.
//
// Chroma is sited with the first pixel of each group; the second pixel takes the mean of its
// own group's chroma and the next group's.
//
// lowB is the black level subtracted from luma, scale1 the luma scale and scale2 the chroma
// scale. The initial values are those of limited-range video (16-235 luma, 16-240 chroma).

uniform sampler2D uyvyTexture;
uniform float lowB = 0.0627451;   // 16 / 255
uniform float scale1 = 1.1643835; // 255 / 219
uniform float scale2 = 1.1383928; // 255 / 224

void main() {
    const int groups = FRAME_WIDTH / 2;
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    pixel = clamp(pixel, ivec2(0), ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1));
    int row = FRAME_HEIGHT - 1 - pixel.y;
    int group = pixel.x / 2;

    vec4 texel = texelFetch(uyvyTexture, ivec2(group, row), 0);
    float luma = (pixel.x & 1) == 0 ? texel.b : texel.r;
    vec2 chroma = texel.ag; // (U, V)
    if ((pixel.x & 1) == 1) {
        vec4 next = texelFetch(uyvyTexture, ivec2(min(group + 1, groups - 1), row), 0);
        chroma = 0.5 * (chroma + next.ag);
    }

    float y = (luma - lowB) * scale1;
    vec2 c = (chroma - 128.0 / 255.0) * scale2;
    vec3 rgb = vec3(y + 1.5748 * c.y,
                    y - 0.187324 * c.x - 0.468124 * c.y,
                    y + 1.8556 * c.x);
    gl_FragColor = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
