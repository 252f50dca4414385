// The frame resampled into the viewport with the three-lobe Lanczos filter of
// "generate_lanczos_lut.glsl", whose weights come from the table on unit 1.
//
// The viewport's size reaches the shader through the quad's texture coordinate, which runs
// from 0 to 1 across it: its derivative along x times FRAME_WIDTH is the number of frame
// pixels per output pixel (likewise along y). When that ratio exceeds 1 (the window is smaller
// than the frame) the kernel is widened by it, so that it keeps out what the output's pixel
// grid cannot hold instead of aliasing it; the widening stops at 4 (at most 24 taps per axis),
// beyond which minification aliases a little, still far less than bilinear filtering.
// The weights of each output pixel are normalised to sum 1, so a flat picture stays flat, and
// the result is clamped to 0..1. Frame pixels outside the frame repeat its edge.
//
// Magnifying (and at 1:1) every output pixel takes exactly 6 x 6 taps; that case has a loop
// of constant length of its own, which the compiler unrolls. Software rasterisers run it
// about three times faster than the general loop, which serves minification.

uniform sampler2D source;
uniform sampler2D lanczosLut;

const float LOBES = 3.0; // the table's kernel
const int TAPS = 6;      // 2 * LOBES, per axis without widening
const float MAX_WIDENING = 4.0;
const int MAX_TAPS = 24; // 2 * LOBES * MAX_WIDENING

// L(d) for a distance d >= 0 in kernel units: the two neighbouring samples of the table's row
// (see "generate_lanczos_lut.glsl"), interpolated. Read with texelFetch rather than a filtered
// read, which costs software rasterisers several times as much inside a loop.
float lanczos(float d) {
    if (d >= LOBES) {
        return 0.0;
    }
    float position = d * (8.0 / LOBES);
    float row = floor(position);
    float column = (position - row) * 63.0;
    float left = floor(column);
    ivec2 texel = ivec2(int(left), int(row));
    return mix(texelFetch(lanczosLut, texel, 0).r, texelFetch(lanczosLut, texel + ivec2(1, 0), 0).r,
               column - left);
}

vec3 tap(int x, int y) {
    ivec2 last = ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1);
    return texelFetch(source, clamp(ivec2(x, y), ivec2(0), last), 0).rgb;
}

// TAPS x TAPS frame pixels from first, weighted by the kernel at its own width.
vec3 magnified(ivec2 first, vec2 centre) {
    float weightX[TAPS];
    for (int i = 0; i < TAPS; ++i) {
        weightX[i] = lanczos(abs(float(first.x + i) - centre.x));
    }
    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    for (int j = 0; j < TAPS; ++j) {
        float weightY = lanczos(abs(float(first.y + j) - centre.y));
        for (int i = 0; i < TAPS; ++i) {
            float weight = weightX[i] * weightY;
            sum += weight * tap(first.x + i, first.y + j);
            weightSum += weight;
        }
    }
    return sum / weightSum;
}

// count.x x count.y frame pixels from first, weighted by the kernel widened by widening.
vec3 minified(ivec2 first, ivec2 count, vec2 centre, vec2 widening) {
    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    for (int j = 0; j < count.y; ++j) {
        float weightY = lanczos(abs(float(first.y + j) - centre.y) / widening.y);
        for (int i = 0; i < count.x; ++i) {
            float weight = lanczos(abs(float(first.x + i) - centre.x) / widening.x) * weightY;
            sum += weight * tap(first.x + i, first.y + j);
            weightSum += weight;
        }
    }
    return sum / weightSum;
}

void main() {
    vec2 frameSize = vec2(FRAME_WIDTH, FRAME_HEIGHT);
    vec2 ratio = abs(vec2(dFdx(gl_TexCoord[0].x), dFdy(gl_TexCoord[0].y))) * frameSize;
    // The output pixel's centre in frame pixels, with pixel i's centre at i.
    vec2 centre = gl_TexCoord[0].xy * frameSize - 0.5;
    vec3 colour;
    // 1:1 give or take rounding counts as magnified: a widening by 1.001 would change nothing.
    if (all(lessThan(ratio, vec2(1.001)))) {
        colour = magnified(ivec2(floor(centre - LOBES)) + 1, centre);
    } else {
        vec2 widening = clamp(ratio, 1.0, MAX_WIDENING);
        vec2 radius = LOBES * widening;
        ivec2 first = ivec2(floor(centre - radius)) + 1;
        ivec2 count = min(ivec2(floor(centre + radius)) - first + 1, ivec2(MAX_TAPS));
        colour = minified(first, count, centre, widening);
    }
    gl_FragColor = vec4(clamp(colour, 0.0, 1.0), 1.0);
}
