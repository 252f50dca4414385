#extension GL_ARB_shader_image_load_store : require
// PXAA, horizontal-only fill: the predicate from the runs along rows alone, so that only the
// shares from the pixels above and below are set (b and a; r and g are 0). The same runs,
// shares and coverage as fill_aa_predicate_ext.glsl, which combines both directions; see there.
// Not used by any mode; kept buildable as the one-direction form of the fill.
//
// Unit 0: sourceH (the horizontal split target); image unit 0: the predicate, RGBA8.

uniform sampler2D sourceH;
layout(rgba8) writeonly uniform image2D predicateImage;
uniform ivec2 fillOrigin;
uniform ivec2 fillGrid;

const ivec2 kFrame = ivec2(FRAME_WIDTH, FRAME_HEIGHT);
const int kMaxRun = 16;
const float kPresent = 0.5 / 255.0;
const float kCornerShare = 0.25;

vec4 dataAt(sampler2D data, ivec2 pixel) {
    bool inside = all(greaterThanEqual(pixel, ivec2(0))) && all(lessThan(pixel, kFrame));
    return inside ? texelFetch(data, pixel, 0) : vec4(0.0);
}

// The area over [d, d + 1] under the line from 1/2 at 0 to 0 at length / 2.
float silhouette(float d, float runLength) {
    float middle = 0.5 * runLength;
    float a = min(d, middle);
    float b = min(d + 1.0, middle);
    return 0.5 * ((b - a) - (b * b - a * a) / runLength);
}

// What one end of a run gives: `flag` is the pixel whose crossing flag (b) marks the boundary
// at that end, `last` the run's pixel there, `opposite` the channel of the edge on the other
// side of the run's pixels, `across` the step to the far side of the run's edge.
float endShare(sampler2D data, ivec2 flag, ivec2 last, int opposite, ivec2 across, float d,
               float runLength) {
    bool own = dataAt(data, flag).b > kPresent;
    bool far = dataAt(data, flag + across).b > kPresent;
    if (!own || far) {
        return 0.0;
    }
    // The crossing edge goes on past p's row, or the run's last pixel has an edge on both sides
    // (the end of a one-pixel line): a corner, not a step.
    bool corner =
        dataAt(data, flag - across).b > kPresent || dataAt(data, last)[opposite] > kPresent;
    return silhouette(d, runLength) * (corner ? kCornerShare : 1.0);
}

// p's share from across its edge in `channel` of `data`, the edge running along `along` (+x or
// +y), with `across` the step to the far side.
float runShare(sampler2D data, ivec2 p, int channel, ivec2 along, ivec2 across) {
    float strength = dataAt(data, p)[channel];
    if (strength <= kPresent) {
        return 0.0;
    }
    int back = 0;
    while (back < kMaxRun && dataAt(data, p - (back + 1) * along)[channel] > kPresent) {
        ++back;
    }
    int forth = 0;
    while (forth < kMaxRun && dataAt(data, p + (forth + 1) * along)[channel] > kPresent) {
        ++forth;
    }
    float runLength = float(back + forth + 1);
    float share = 0.0;
    int opposite = 1 - channel;
    if (back < kMaxRun) {
        share += endShare(data, p - back * along, p - back * along, opposite, across,
                          float(back), runLength);
    }
    if (forth < kMaxRun) {
        share += endShare(data, p + (forth + 1) * along, p + forth * along, opposite, across,
                          float(forth), runLength);
    }
    return min(share * strength, 0.5);
}

vec4 predicateOf(ivec2 p) {
    return 2.0 * vec4(0.0, 0.0, runShare(sourceH, p, 1, ivec2(1, 0), ivec2(0, -1)),
                      runShare(sourceH, p, 0, ivec2(1, 0), ivec2(0, 1)));
}

void main() {
    ivec2 start = ivec2(gl_FragCoord.xy) - fillOrigin;
    if (any(lessThan(start, ivec2(0))) || any(greaterThanEqual(start, fillGrid))) {
        return;
    }
    for (int y = start.y; y < FRAME_HEIGHT; y += fillGrid.y) {
        for (int x = start.x; x < FRAME_WIDTH; x += fillGrid.x) {
            imageStore(predicateImage, ivec2(x, y), predicateOf(ivec2(x, y)));
        }
    }
}
