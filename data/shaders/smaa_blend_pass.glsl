// SMAA, pass 3 of 3: neighbourhood blending.
//
// Gathers the four shares that concern p from the weights pass (see smaa_weight_pass.glsl):
// towards the pixel above (r of p), towards the pixel below (g of the pixel below), towards the
// left neighbour (b of p) and towards the right neighbour (a of the right neighbour). Only the
// stronger axis blends, so that a corner is not smoothed twice. Along it, the two one-sided
// blends (p moved towards each neighbour by its share) are averaged, each counting with its
// share: one share s alone gives p + s (n - p), two equal ones move p by s in total. Every
// result is a convex mix of p and its neighbours; a pixel with no share is copied exactly.
//
// Units: 0 colorTex (the frame), 1 blendTex (the weights).

uniform sampler2D colorTex;
uniform sampler2D blendTex;

const ivec2 kLast = ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1);

vec4 colour(ivec2 pixel) {
    return texelFetch(colorTex, clamp(pixel, ivec2(0), kLast), 0);
}

vec4 blendTowards(vec4 here, vec4 first, float firstShare, vec4 second, float secondShare) {
    vec4 moved =
        firstShare * firstShare * (first - here) + secondShare * secondShare * (second - here);
    return here + moved / (firstShare + secondShare);
}

void main() {
    ivec2 p = ivec2(gl_TexCoord[0].xy * vec2(FRAME_WIDTH, FRAME_HEIGHT));
    vec4 own = texelFetch(blendTex, p, 0);
    float up = own.r;
    float left = own.b;
    float down = p.y > 0 ? texelFetch(blendTex, p + ivec2(0, -1), 0).g : 0.0;
    float right = p.x < kLast.x ? texelFetch(blendTex, p + ivec2(1, 0), 0).a : 0.0;
    vec4 here = colour(p);
    float horizontal = max(left, right);
    float vertical = max(up, down);
    if (max(horizontal, vertical) < 0.5 / 255.0) {
        gl_FragColor = here;
    } else if (horizontal > vertical) {
        gl_FragColor =
            blendTowards(here, colour(p + ivec2(-1, 0)), left, colour(p + ivec2(1, 0)), right);
    } else {
        gl_FragColor =
            blendTowards(here, colour(p + ivec2(0, 1)), up, colour(p + ivec2(0, -1)), down);
    }
}
