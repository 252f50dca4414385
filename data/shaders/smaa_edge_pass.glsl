// SMAA, pass 1 of 3: luma edges.
//
// Each pixel p records the two edges on its left and upper sides (the picture is upright in
// GL's convention, so "up" is +y):
//   r = 1 where p and its left neighbour differ, else 0
//   g = 1 where p and the pixel above it differ, else 0
//   b, a = 0
// The edges on p's right and lower sides are recorded by those neighbours. Two pixels differ
// when their luma differs by at least kThreshold and, so that a faint edge beside a strong one
// does not start a line of its own (local contrast adaptation), by at least 1 / kAdaptation of
// the strongest other edge touching either of the two pixels. Looking at both pixels in the
// same way keeps the result the same under mirroring. Pixels beyond the border repeat the
// border, so there is never an edge along it.
//
// Unit 0: the frame. The target is cleared to 0 first; pixels without an edge write nothing.

uniform sampler2D frame;

const ivec2 kLast = ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1);
const vec3 kLumaWeights = vec3(0.2126, 0.7152, 0.0722);
const float kThreshold = 0.1;
const float kAdaptation = 2.0;

float luma(ivec2 pixel) {
    return dot(texelFetch(frame, clamp(pixel, ivec2(0), kLast), 0).rgb, kLumaWeights);
}

void main() {
    ivec2 p = ivec2(gl_TexCoord[0].xy * vec2(FRAME_WIDTH, FRAME_HEIGHT));
    float here = luma(p);
    float left = luma(p + ivec2(-1, 0));
    float up = luma(p + ivec2(0, 1));
    vec2 delta = vec2(abs(here - left), abs(here - up));
    vec2 edges = step(vec2(kThreshold), delta);
    if (edges.x + edges.y == 0.0) {
        discard;
    }

    float right = luma(p + ivec2(1, 0));
    float down = luma(p + ivec2(0, -1));
    float leftLeft = luma(p + ivec2(-2, 0));
    float upUp = luma(p + ivec2(0, 2));
    float leftUp = luma(p + ivec2(-1, 1));
    float leftDown = luma(p + ivec2(-1, -1));
    float upRight = luma(p + ivec2(1, 1));

    // The strongest other edge of the left neighbour and of p.
    float besideLeft =
        max(max(abs(left - leftLeft), max(abs(left - leftUp), abs(left - leftDown))),
            max(abs(here - right), max(delta.y, abs(here - down))));
    // The strongest other edge of the pixel above and of p.
    float besideUp = max(max(abs(up - upUp), max(abs(up - leftUp), abs(up - upRight))),
                         max(abs(here - down), max(delta.x, abs(here - right))));
    edges *= step(vec2(besideLeft, besideUp), kAdaptation * delta);
    gl_FragColor = vec4(edges, 0.0, 0.0);
}
