// TPXAA, last pass: the frame smoothed where the predicate carried over in time says.
//
// The carried predicate (extend_aa_predicate.glsl; channels as in fill_aa_predicate_ext.glsl)
// holds, doubled, the shares of p to take from its left (r), right (g), lower (b) and upper (a)
// neighbour. Only the stronger axis blends, so that a corner is not smoothed twice; along it
// the two one-sided blends (p moved towards each neighbour by its share) are averaged, each
// counting with its share: one share s alone gives p + s (n - p), two equal ones move p by s in
// total. Every result is a convex mix of p and its neighbours; where the predicate is 0 the
// pixel is copied exactly.
//
// Units: 0 predicate0 (the current history target), 1 image (the frame).

uniform sampler2D predicate0;
uniform sampler2D image;

const ivec2 kLast = ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1);

vec4 colour(ivec2 pixel) {
    return texelFetch(image, clamp(pixel, ivec2(0), kLast), 0);
}

vec4 blendTowards(vec4 here, vec4 first, float firstShare, vec4 second, float secondShare) {
    vec4 moved =
        firstShare * firstShare * (first - here) + secondShare * secondShare * (second - here);
    return here + moved / (firstShare + secondShare);
}

void main() {
    ivec2 p = ivec2(gl_TexCoord[0].xy * vec2(FRAME_WIDTH, FRAME_HEIGHT));
    vec4 shares = 0.5 * texelFetch(predicate0, p, 0);
    vec4 here = colour(p);
    float horizontal = max(shares.r, shares.g);
    float vertical = max(shares.b, shares.a);
    if (max(horizontal, vertical) < 0.25 / 255.0) {
        gl_FragColor = here;
    } else if (horizontal > vertical) {
        gl_FragColor = blendTowards(here, colour(p + ivec2(-1, 0)), shares.r,
                                    colour(p + ivec2(1, 0)), shares.g);
    } else {
        gl_FragColor = blendTowards(here, colour(p + ivec2(0, -1)), shares.b,
                                    colour(p + ivec2(0, 1)), shares.a);
    }
}
