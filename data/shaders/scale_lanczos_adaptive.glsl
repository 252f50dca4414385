// The frame resampled into the viewport with the three-lobe Lanczos filter of
// "scale_lanczos_static.glsl" (same table, ratio, widening, normalisation and clamp), adapted
// by the smoothness measure of "calc_smoothness.glsl". Unit 0 holds the smoothness target: the
// frame's colour in rgb, the measure in alpha.
//
// Rule: ringing shows where a flat area meets an edge; in fine detail it is hidden and the
// negative lobes are what keeps the detail sharp. So the filter takes the highest smoothness
// among the four frame pixels nearest the output pixel, s, and scales the negative lobes of
// both axes' kernels by 1 - s. Where s is 1 only the main lobe is left: the output pixel
// becomes a weighted mean of the frame pixels around it, which cannot overshoot. Across a hard
// edge between two flat areas the pixels on the edge measure 0, so the edge itself keeps the
// full Lanczos steepness while the flat areas beside it, where the halo would fall, get none.
// In detail every pixel measures 0 and the filter is the fixed Lanczos one.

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

// The kernel's weight with its negative lobes scaled by keep.
float adapted(float d, float keep) {
    float weight = lanczos(d);
    return weight < 0.0 ? weight * keep : weight;
}

void main() {
    vec2 frameSize = vec2(FRAME_WIDTH, FRAME_HEIGHT);
    ivec2 last = ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1);
    vec2 ratio = abs(vec2(dFdx(gl_TexCoord[0].x), dFdy(gl_TexCoord[0].y))) * frameSize;
    vec2 widening = clamp(ratio, 1.0, MAX_WIDENING);
    vec2 radius = LOBES * widening;
    vec2 centre = gl_TexCoord[0].xy * frameSize - 0.5;
    ivec2 first = ivec2(floor(centre - radius)) + 1;
    ivec2 count = min(ivec2(floor(centre + radius)) - first + 1, ivec2(MAX_TAPS));

    ivec2 nearest = ivec2(floor(centre));
    float smoothness = 0.0;
    for (int dy = 0; dy <= 1; ++dy) {
        for (int dx = 0; dx <= 1; ++dx) {
            ivec2 pixel = clamp(nearest + ivec2(dx, dy), ivec2(0), last);
            smoothness = max(smoothness, texelFetch(source, pixel, 0).a);
        }
    }
    float keep = 1.0 - smoothness;

    float weightX[MAX_TAPS];
    for (int i = 0; i < count.x; ++i) {
        weightX[i] = adapted(abs(float(first.x + i) - centre.x) / widening.x, keep);
    }
    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    for (int j = 0; j < count.y; ++j) {
        float weightY = adapted(abs(float(first.y + j) - centre.y) / widening.y, keep);
        int y = clamp(first.y + j, 0, last.y);
        for (int i = 0; i < count.x; ++i) {
            float weight = weightX[i] * weightY;
            sum += weight * texelFetch(source, ivec2(clamp(first.x + i, 0, last.x), y), 0).rgb;
            weightSum += weight;
        }
    }
    gl_FragColor = vec4(clamp(sum / weightSum, 0.0, 1.0), 1.0);
}
