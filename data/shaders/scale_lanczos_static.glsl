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

uniform sampler2D source;
uniform sampler2D lanczosLut;

const float LOBES = 3.0; // the table's kernel
const float MAX_WIDENING = 4.0;
const int MAX_TAPS = 24; // 2 * LOBES * MAX_WIDENING

// L(d) for a distance d >= 0 in kernel units, read from the table.
float lanczos(float d) {
    if (d >= LOBES) {
        return 0.0;
    }
    float position = d * (8.0 / LOBES);
    float row = floor(position);
    float column = (position - row) * 63.0;
    return texture(lanczosLut, vec2((column + 0.5) / 64.0, (row + 0.5) / 8.0)).r;
}

void main() {
    vec2 frameSize = vec2(FRAME_WIDTH, FRAME_HEIGHT);
    ivec2 last = ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1);
    vec2 ratio = abs(vec2(dFdx(gl_TexCoord[0].x), dFdy(gl_TexCoord[0].y))) * frameSize;
    vec2 widening = clamp(ratio, 1.0, MAX_WIDENING);
    vec2 radius = LOBES * widening;
    // The output pixel's centre in frame pixels, with pixel i's centre at i.
    vec2 centre = gl_TexCoord[0].xy * frameSize - 0.5;
    ivec2 first = ivec2(floor(centre - radius)) + 1;
    ivec2 count = min(ivec2(floor(centre + radius)) - first + 1, ivec2(MAX_TAPS));

    float weightX[MAX_TAPS];
    for (int i = 0; i < count.x; ++i) {
        weightX[i] = lanczos(abs(float(first.x + i) - centre.x) / widening.x);
    }
    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    for (int j = 0; j < count.y; ++j) {
        float weightY = lanczos(abs(float(first.y + j) - centre.y) / widening.y);
        int y = clamp(first.y + j, 0, last.y);
        for (int i = 0; i < count.x; ++i) {
            float weight = weightX[i] * weightY;
            sum += weight * texelFetch(source, ivec2(clamp(first.x + i, 0, last.x), y), 0).rgb;
            weightSum += weight;
        }
    }
    gl_FragColor = vec4(clamp(sum / weightSum, 0.0, 1.0), 1.0);
}
