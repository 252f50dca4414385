// YCbCr frames to RGB, one program per layout the frame arrives in (FORMAT_* below, UYVY when
// none is defined), all with the same colour code. Each plane of the frame is one texture,
// uploaded as it arrives:
//
//   UYVY  plane0 RGBA8, one texel per group of two pixels: red = U, green = Y0, blue = V,
//         alpha = Y1
//   YUYV  plane0 RGBA8, likewise: red = Y0, green = U, blue = Y1, alpha = V
//   NV12  plane0 R8 luma, plane1 RG8 (U, V) at half width and half height
//   P010  as NV12 in R16 and RG16: the 10-bit code in the high bits of each 16-bit sample
//   I422  plane0 R8 luma, plane1 R8 U and plane2 R8 V at half width (FORMAT_PLANAR)
//   I420  as I422 at half height as well (FORMAT_PLANAR, HALF_HEIGHT_CHROMA)
//
// Row 0 of each plane is the first (top) row of the frame; the output is upright in GL's
// convention (row 0 at the bottom), so that every later pass, the window and the screenshots
// see the picture the right way up.
//
// Chroma is sited with the first pixel of each pair; the second pixel takes the mean of its own
// pair's chroma and the next pair's (the last pair's own at the right edge). A 4:2:0 chroma row
// serves the two picture rows it covers.
//
// The colour code: luma y = (Y - LUMA_BLACK) * LUMA_SCALE, chroma c = (C - CHROMA_MIDDLE) *
// CHROMA_SCALE, in the units the texture holds (code / 255, or code * 64 / 65535 for P010),
// then R = y + K.x Cr, G = y - K.y Cb - K.z Cr, B = y + K.w Cb: the range (limited or full)
// and the matrix (BT.601, BT.709 or BT.2020) of the frames, compiled in by the conversion as
// constants (a software rasterizer runs them a fifth to a third faster than uniforms). Without
// them, limited-range BT.709 8-bit video.

// With TONE_MAP_PQ or TONE_MAP_HLG (P010 of a source that states that transfer) the result is
// tone-mapped to SDR (see toneMapped below).
//
// Three programs are built from this file per layout and colour code. Without TO_WINDOW it writes one pixel per
// frame pixel, into a frame-sized target or a viewport of the frame's size. With TO_WINDOW
// defined it draws into the window's viewport, of any size, what nearest-neighbour scaling
// would draw from such a target (see main below); with BILINEAR defined as well, what the
// bilinear filter would draw. The variants are separate programs rather than a branch on a
// uniform: a software rasterizer may run both sides of such a branch for every pixel.

#extension GL_ARB_derivative_control : enable // where the driver has it (see main)

uniform sampler2D plane0;
uniform sampler2D plane1;
uniform sampler2D plane2;
#ifndef LUMA_BLACK
#define LUMA_BLACK 0.0627451     // 16 / 255
#define LUMA_SCALE 1.1643835     // 255 / 219
#define CHROMA_MIDDLE 0.5019608  // 128 / 255
#define CHROMA_SCALE 1.1383928   // 255 / 224
#define K vec4(1.5748, 0.187324, 0.468124, 1.8556)
#endif

const ivec2 lastPixel = ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1);
const int pairs = FRAME_WIDTH / 2;
#ifdef HALF_HEIGHT_CHROMA
const int chromaRows = (FRAME_HEIGHT + 1) / 2;
#else
const int chromaRows = FRAME_HEIGHT;
#endif

#if defined(TONE_MAP_PQ) || defined(TONE_MAP_HLG)

// HDR to SDR: the signal through its EOTF to display light in cd/m2 (PQ: SMPTE ST 2084; HLG:
// BT.2100's inverse OETF and its OOTF for a 1000 cd/m2 display, system gamma 1.2), BT.2020
// primaries to BT.709, scaled so that HDR reference white (203 cd/m2) is SDR white, then the
// extended Reinhard curve on luminance, L (1 + L / W^2) / (1 + L) with W the 1000 cd/m2 peak,
// which keeps what lies near and below reference white and rolls the peak off to white, and
// the BT.709 OETF.
vec3 toneMapped(vec3 signal) {
    vec3 e = clamp(signal, 0.0, 1.0);
#ifdef TONE_MAP_PQ
    const float m1 = 0.1593017578125, m2 = 78.84375;
    const float c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    vec3 p = pow(e, vec3(1.0 / m2));
    vec3 nits = 10000.0 * pow(max(p - c1, 0.0) / (c2 - c3 * p), vec3(1.0 / m1));
#else
    const float a = 0.17883277, b = 0.28466892, c = 0.55991073;
    vec3 scene = mix(e * e / 3.0, (exp((e - c) / a) + b) / 12.0, step(0.5, e));
    float ys = dot(scene, vec3(0.2627, 0.6780, 0.0593));
    vec3 nits = 1000.0 * pow(max(ys, 1e-6), 0.2) * scene;
#endif
    const mat3 toBt709 = mat3(1.660491, -0.124550, -0.018151,   // columns: R, G, B of BT.2020
                              -0.587641, 1.132900, -0.100579,
                              -0.072850, -0.008349, 1.118730);
    vec3 linear = max(toBt709 * (nits / 203.0), 0.0);
    const float white = 1000.0 / 203.0;
    float l = dot(linear, vec3(0.2126, 0.7152, 0.0722));
    float mapped = l * (1.0 + l / (white * white)) / (1.0 + l);
    vec3 sdr = clamp(linear * (l > 0.0 ? mapped / l : 0.0), 0.0, 1.0);
    return mix(4.5 * sdr, 1.099 * pow(sdr, vec3(0.45)) - 0.099, step(0.018, sdr));
}
#define FINISH(rgb) toneMapped(rgb)

#else
#define FINISH(rgb) (rgb)
#endif

// The colour of luma and chroma (Cb, Cr) in texture units, before clamping.
vec3 rgbOfYuv(float luma, vec2 chroma) {
    float y = (luma - LUMA_BLACK) * LUMA_SCALE;
    vec2 c = (chroma - CHROMA_MIDDLE) * CHROMA_SCALE;
    return FINISH(vec3(y + K.x * c.y, y - K.y * c.x - K.z * c.y, y + K.w * c.x));
}

#if !defined(FORMAT_YUYV) && !defined(FORMAT_NV12) && !defined(FORMAT_PLANAR)

// UYVY. The colour of a pixel from its group's texel and the next group's, before clamping.
// Without branches: the two pixels of a group sit side by side in one SIMD batch of a software
// rasterizer, which would run both sides of a branch on the pixel's parity anyway.
vec3 rgbOf(vec4 texel, vec4 next, bool second) {
    float luma = second ? texel.a : texel.g;
    vec2 chroma = second ? 0.5 * (texel.rb + next.rb) : texel.rb; // (U, V)
    return rgbOfYuv(luma, chroma);
}

#elif defined(FORMAT_YUYV)

vec3 rgbOf(vec4 texel, vec4 next, bool second) {
    float luma = second ? texel.b : texel.r;
    vec2 chroma = second ? 0.5 * (texel.ga + next.ga) : texel.ga; // (U, V)
    return rgbOfYuv(luma, chroma);
}

#else

// The chroma (U, V) of chroma sample `at` of a plane layout.
vec2 chromaSample(ivec2 at) {
#ifdef FORMAT_NV12
    return texelFetch(plane1, at, 0).rg;
#else
    return vec2(texelFetch(plane1, at, 0).r, texelFetch(plane2, at, 0).r);
#endif
}

#endif

// The colour of frame pixel `pixel` (row 0 at the bottom), within the frame.
vec3 converted(ivec2 pixel) {
    int row = FRAME_HEIGHT - 1 - pixel.y;
    int pair = pixel.x / 2;
    bool second = (pixel.x & 1) == 1;
#if !defined(FORMAT_NV12) && !defined(FORMAT_PLANAR)
    vec4 texel = texelFetch(plane0, ivec2(pair, row), 0);
    vec4 next = texelFetch(plane0, ivec2(min(pair + 1, pairs - 1), row), 0);
    return clamp(rgbOf(texel, next, second), 0.0, 1.0);
#else
#ifdef HALF_HEIGHT_CHROMA
    int chromaRow = row / 2;
#else
    int chromaRow = row;
#endif
    float luma = texelFetch(plane0, ivec2(pixel.x, row), 0).r;
    vec2 own = chromaSample(ivec2(pair, chromaRow));
    vec2 next = chromaSample(ivec2(min(pair + 1, pairs - 1), chromaRow));
    return clamp(rgbOfYuv(luma, second ? 0.5 * (own + next) : own), 0.0, 1.0);
#endif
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
// centre it lies a quarter texel inside its pair's texel of a half-width plane (and on the
// centre of a full-width plane's texel, and inside the right row of a half-height plane), and
// one pair further on (2 / FRAME_WIDTH) inside the next pair's texel, which the edge clamp
// holds at the last pair. The colour is written unclamped: the targets and the window store
// unsigned normalised colours, which clamps them to 0..1 exactly as clamp() would; a float
// target receives it clamped.
uniform ivec2 origin = ivec2(0);

void main() {
    vec2 at = vec2(gl_TexCoord[0].x, 1.0 - gl_TexCoord[0].y);
    bool second = ((int(gl_FragCoord.x) - origin.x) & 1) == 1;
#if !defined(FORMAT_NV12) && !defined(FORMAT_PLANAR)
    vec3 rgb = rgbOf(texture2D(plane0, at),
                     texture2D(plane0, at + vec2(2.0 / float(FRAME_WIDTH), 0.0)), second);
#else
    float luma = texture2D(plane0, at).r;
    // One chroma read per pixel where the fine horizontal difference is there: both pixels of
    // each 2 x 2 block the rasterizer shades together read the chroma of the pair the left one
    // belongs to and of the pair after it (the right one the next pair's when it is the second
    // pixel of its own, else its own pair's), and the second pixel of a pair takes the mean of
    // the two through the difference within the block (exact: a difference of two texel
    // values). Without it, both pairs' chroma read by every pixel.
#ifdef GL_ARB_derivative_control
    bool right = (int(gl_FragCoord.x) & 1) == 1;
    vec2 at2 = at + vec2(second && right ? 2.0 / float(FRAME_WIDTH) : 0.0, 0.0);
#ifdef FORMAT_NV12
    vec2 fetched = texture2D(plane1, at2).rg;
#else
    vec2 fetched = vec2(texture2D(plane1, at2).r, texture2D(plane2, at2).r);
#endif
    vec2 difference = dFdxFine(fetched);
    vec2 chroma = second ? fetched + (right ? -0.5 : 0.5) * difference : fetched;
#else
    vec2 nextPair = at + vec2(2.0 / float(FRAME_WIDTH), 0.0);
#ifdef FORMAT_NV12
    vec2 own = texture2D(plane1, at).rg;
    vec2 next = texture2D(plane1, nextPair).rg;
#else
    vec2 own = vec2(texture2D(plane1, at).r, texture2D(plane2, at).r);
    vec2 next = vec2(texture2D(plane1, nextPair).r, texture2D(plane2, nextPair).r);
#endif
    vec2 chroma = second ? 0.5 * (own + next) : own;
#endif
    vec3 rgb = rgbOfYuv(luma, chroma);
#endif
    gl_FragColor = vec4(rgb, 1.0);
}

#endif
