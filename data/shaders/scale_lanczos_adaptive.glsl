// The frame resampled into the viewport with the three-lobe Lanczos filter of
// "scale_lanczos_static.glsl" (same table, ratio, widening, normalisation, clamp and loops),
// adapted by the smoothness measure of "calc_smoothness.glsl". Unit 0 holds the smoothness
// target: the frame's colour in rgb, the measure in alpha.
//
// Rule: ringing shows where a flat area meets an edge; in fine detail it is hidden, and the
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
const int TAPS = 6;      // 2 * LOBES, per axis without widening
const float MAX_WIDENING = 4.0;
const int MAX_TAPS = 24; // 2 * LOBES * MAX_WIDENING

// L(d) for a distance d >= 0 in kernel units, as in "scale_lanczos_static.glsl".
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

// The kernel's weight with its negative lobes scaled by keep.
float adapted(float d, float keep) {
    float weight = lanczos(d);
    return weight < 0.0 ? weight * keep : weight;
}

vec4 tap(int x, int y) {
    ivec2 last = ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1);
    return texelFetch(source, clamp(ivec2(x, y), ivec2(0), last), 0);
}

vec3 magnified(ivec2 first, vec2 centre, float keep) {
    float weightX[TAPS];
    for (int i = 0; i < TAPS; ++i) {
        weightX[i] = adapted(abs(float(first.x + i) - centre.x), keep);
    }
    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    for (int j = 0; j < TAPS; ++j) {
        float weightY = adapted(abs(float(first.y + j) - centre.y), keep);
        for (int i = 0; i < TAPS; ++i) {
            float weight = weightX[i] * weightY;
            sum += weight * tap(first.x + i, first.y + j).rgb;
            weightSum += weight;
        }
    }
    return sum / weightSum;
}

vec3 minified(ivec2 first, ivec2 count, vec2 centre, vec2 widening, float keep) {
    vec3 sum = vec3(0.0);
    float weightSum = 0.0;
    for (int j = 0; j < count.y; ++j) {
        float weightY = adapted(abs(float(first.y + j) - centre.y) / widening.y, keep);
        for (int i = 0; i < count.x; ++i) {
            float weight = adapted(abs(float(first.x + i) - centre.x) / widening.x, keep) * weightY;
            sum += weight * tap(first.x + i, first.y + j).rgb;
            weightSum += weight;
        }
    }
    return sum / weightSum;
}

void main() {
    vec2 frameSize = vec2(FRAME_WIDTH, FRAME_HEIGHT);
    vec2 ratio = abs(vec2(dFdx(gl_TexCoord[0].x), dFdy(gl_TexCoord[0].y))) * frameSize;
    vec2 centre = gl_TexCoord[0].xy * frameSize - 0.5;

    ivec2 nearest = ivec2(floor(centre));
    float smoothness = max(max(tap(nearest.x, nearest.y).a, tap(nearest.x + 1, nearest.y).a),
                           max(tap(nearest.x, nearest.y + 1).a, tap(nearest.x + 1, nearest.y + 1).a));
    float keep = 1.0 - smoothness;

    vec3 colour;
    if (all(lessThan(ratio, vec2(1.001)))) {
        colour = magnified(ivec2(floor(centre - LOBES)) + 1, centre, keep);
    } else {
        vec2 widening = clamp(ratio, 1.0, MAX_WIDENING);
        vec2 radius = LOBES * widening;
        ivec2 first = ivec2(floor(centre - radius)) + 1;
        ivec2 count = min(ivec2(floor(centre + radius)) - first + 1, ivec2(MAX_TAPS));
        colour = minified(first, count, centre, widening, keep);
    }
    gl_FragColor = vec4(clamp(colour, 0.0, 1.0), 1.0);
}
