// UYVY to RGB, BT.709. Each texel of the source holds one group of two pixels, its bytes
// U Y0 V Y1 uploaded in GL_RGBA order: red = U, green = Y0, blue = V, alpha = Y1. Row 0 of the
// source is the first (top) row of the frame; the output is upright in GL's convention (row 0
// at the bottom), so that every later pass, the window and the screenshots see the picture the
// right way up.
//
// Chroma is sited with the first pixel of each group; the second pixel takes the mean of its
// own group's chroma and the next group's.
//
// lowB is the black level subtracted from luma, scale1 the luma scale and scale2 the chroma
// scale. The initial values are those of limited-range video (16-235 luma, 16-240 chroma).
//
// Three programs are built from this file. Without TO_WINDOW it writes one pixel per frame
// pixel, into a frame-sized target or a viewport of the frame's size. With TO_WINDOW defined it
// draws into the window's viewport, of any size, what nearest-neighbour scaling would draw
// from such a target (see main below); with BILINEAR defined as well, what the bilinear filter
// would draw. The variants are separate
// programs rather than a branch on a uniform: a software rasterizer may run both sides of such
// a branch for every pixel.

uniform sampler2D uyvyTexture;
uniform float lowB = 0.0627451;   // 16 / 255
uniform float scale1 = 1.1643835; // 255 / 219
uniform float scale2 = 1.1383928; // 255 / 224

const ivec2 lastPixel = ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1);

// The colour of a pixel from its group's texel and the next group's, before clamping. Without
// branches: the two pixels of a group sit side by side in one SIMD batch of a software
// rasterizer, which would run both sides of a branch on the pixel's parity anyway.
vec3 rgbOf(vec4 texel, vec4 next, bool second) {
    float luma = second ? texel.a : texel.g;
    vec2 chroma = second ? 0.5 * (texel.rb + next.rb) : texel.rb; // (U, V)

    float y = (luma - lowB) * scale1;
    vec2 c = (chroma - 128.0 / 255.0) * scale2;
    return vec3(y + 1.5748 * c.y,
                y - 0.187324 * c.x - 0.468124 * c.y,
                y + 1.8556 * c.x);
}

// The colour of frame pixel `pixel` (row 0 at the bottom), within the frame.
vec3 converted(ivec2 pixel) {
    const int groups = FRAME_WIDTH / 2;
    int row = FRAME_HEIGHT - 1 - pixel.y;
    int group = pixel.x / 2;
    vec4 texel = texelFetch(uyvyTexture, ivec2(group, row), 0);
    vec4 next = texelFetch(uyvyTexture, ivec2(min(group + 1, groups - 1), row), 0);
    return clamp(rgbOf(texel, next, (pixel.x & 1) == 1), 0.0, 1.0);
}

#if defined(TO_WINDOW) && defined(BILINEAR)

// A colour as an RGBA8 target holds it.
vec3 stored(vec3 colour) {
    return floor(colour * 255.0 + 0.5) / 255.0;
}

// Bilinear between the four frame pixels around the sample, each rounded to 8 bits as a frame
// target stores it, the frame's edge repeated outside it (clamp to edge). The quad's texture
// coordinate runs 0 to 1 over the viewport, as when a frame target is drawn into it.
void main() {
    vec2 at = gl_TexCoord[0].xy * vec2(FRAME_WIDTH, FRAME_HEIGHT) - 0.5;
    vec2 base = floor(at);
    vec2 f = at - base;
    ivec2 low = clamp(ivec2(base), ivec2(0), lastPixel);
    ivec2 high = clamp(ivec2(base) + 1, ivec2(0), lastPixel);
    vec3 bottom = mix(stored(converted(low)), stored(converted(ivec2(high.x, low.y))), f.x);
    vec3 top = mix(stored(converted(ivec2(low.x, high.y))), stored(converted(high)), f.x);
    gl_FragColor = vec4(mix(bottom, top, f.y), 1.0);
}

#elif defined(TO_WINDOW)

// The frame pixel under the sample, as nearest-neighbour scaling takes it.
void main() {
    vec2 position = gl_TexCoord[0].xy * vec2(FRAME_WIDTH, FRAME_HEIGHT);
    ivec2 pixel = clamp(ivec2(floor(position)), ivec2(0), lastPixel);
    gl_FragColor = vec4(converted(pixel), 1.0);
}

#else

// One pixel per frame pixel: into a frame-sized target (origin 0, 0), or into a viewport of the
// frame's size whose lower left corner lies at origin in the window, where every window pixel
// is one frame pixel, as the scaling filters would draw it there.
//
// The texels are sampled (nearest, no mipmaps) at the quad's texture coordinate rather than
// fetched at computed integer positions, which a software rasterizer does faster for the same
// texels: the coordinate runs 0 to 1 over a viewport of the frame's size, so at a pixel's
// centre it lies a quarter texel inside its group's texel and on the centre of its row, and one
// group further on (2 / FRAME_WIDTH) inside the next group's texel, which the edge clamp holds
// at the last group. The colour is written unclamped: the targets and the window store unsigned
// normalised colours, which clamps them to 0..1 exactly as clamp() would.
uniform ivec2 origin = ivec2(0);

void main() {
    vec2 at = vec2(gl_TexCoord[0].x, 1.0 - gl_TexCoord[0].y);
    vec4 texel = texture2D(uyvyTexture, at);
    vec4 next = texture2D(uyvyTexture, at + vec2(2.0 / float(FRAME_WIDTH), 0.0));
    bool second = ((int(gl_FragCoord.x) - origin.x) & 1) == 1;
    gl_FragColor = vec4(rgbOf(texel, next, second), 1.0);
}

#endif
