#extension GL_ARB_shader_image_load_store : require
// PXAA, vertical-only fill: the predicate from the runs along columns alone, so that only the
// shares from the left and right neighbours are set (r and g; b and a are 0). The same runs,
// shares and coverage as fill_aa_predicate_ext.glsl, which combines both directions; see there.
// Not used by any mode; kept buildable as the one-direction form of the fill.
//
// Unit 0: sourceV (the vertical split target); image unit 0: the predicate, RGBA8.

uniform sampler2D sourceV;
layout(rgba8) writeonly uniform image2D predicateImage;

const ivec2 kFrame = ivec2(FRAME_WIDTH, FRAME_HEIGHT);
const int kMaxRun = 16;
const float kPresent = 0.5 / 255.0;
const float kCornerShare = 0.25;
const int kOwnSide = 1; // crossing bits (b of the split data)

vec4 dataAt(sampler2D data, ivec2 pixel) {
    bool inside = all(greaterThanEqual(pixel, ivec2(0))) && all(lessThan(pixel, kFrame));
    return inside ? texelFetch(data, pixel, 0) : vec4(0.0);
}

int crossings(vec4 texel) {
    return int(round(texel.b * 255.0));
}

// The area over [d, d + 1] under the line from 1/2 at 0 to 0 at runLength / 2.
float silhouette(float d, float runLength) {
    float middle = 0.5 * runLength;
    float a = min(d, middle);
    float b = min(d + 1.0, middle);
    return 0.5 * ((b - a) - (b * b - a * a) / runLength);
}

// What one end of a run gives: `bits` are the crossings at the boundary there, `lastOpposite`
// the strength of the edge on the other side of the run's last pixel, d the distance of p from
// that end.
float endShare(int bits, float lastOpposite, int farSide, int beyond, float d, float runLength) {
    if ((bits & kOwnSide) == 0 || (bits & farSide) != 0) {
        return 0.0;
    }
    // The crossing edge goes on past p's row, or the run's last pixel has an edge on both sides
    // (the end of a one-pixel line): a corner, not a step.
    bool corner = (bits & beyond) != 0 || lastOpposite > kPresent;
    return silhouette(d, runLength) * (corner ? kCornerShare : 1.0);
}

// p's share from across its edge in `channel` (0 or 1) of `data`, the edge running along
// `along` (+x or +y). farSide and beyond are the crossing bits of the row (column) across the
// edge and of the one on p's other side.
float runShare(sampler2D data, ivec2 p, int channel, ivec2 along, int farSide, int beyond) {
    vec4 centre = dataAt(data, p);
    float strength = centre[channel];
    if (strength <= kPresent) {
        return 0.0;
    }
    int opposite = 1 - channel;
    int blocked = kOwnSide | farSide;
    // Backwards: the boundary before a pixel is described by that pixel's own crossing bits.
    vec4 first = centre;
    int back = 0;
    while (back < kMaxRun && (crossings(first) & blocked) == 0) {
        vec4 before = dataAt(data, p - (back + 1) * along);
        if (before[channel] <= kPresent) {
            break;
        }
        first = before;
        ++back;
    }
    // Forwards: the boundary after a pixel is described by the next pixel's bits.
    vec4 last = centre;
    vec4 after = dataAt(data, p + along);
    int forth = 0;
    while (forth < kMaxRun && (crossings(after) & blocked) == 0 && after[channel] > kPresent) {
        last = after;
        ++forth;
        after = dataAt(data, p + (forth + 1) * along);
    }
    float runLength = float(back + forth + 1);
    float share = 0.0;
    if (back < kMaxRun) {
        share += endShare(crossings(first), first[opposite], farSide, beyond, float(back),
                          runLength);
    }
    if (forth < kMaxRun) {
        share += endShare(crossings(after), last[opposite], farSide, beyond, float(forth),
                          runLength);
    }
    return min(share * strength, 0.5);
}

vec4 predicateOf(ivec2 p) {
    return 2.0 * vec4(runShare(sourceV, p, 0, ivec2(0, 1), 2, 4),
                      runShare(sourceV, p, 1, ivec2(0, 1), 4, 2), 0.0, 0.0);
}

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    if (all(lessThan(p, kFrame))) {
        imageStore(predicateImage, p, predicateOf(p));
    }
}
