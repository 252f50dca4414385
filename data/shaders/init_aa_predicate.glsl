// PXAA and TPXAA, pass 1: the edges between neighbouring pixels, split into the data that runs
// along rows and the data that runs along columns.
//
// An edge lies between two neighbours whose luma contrast c is above fac. Its strength grows
// linearly from 0 at c = fac to 1 at c = facN and stays 1 above; when facN is not above fac,
// every edge has strength 1. So fac is the contrast below which two pixels count as one
// surface, and facN the contrast from which an edge is smoothed in full. The adjustPredicate
// action moves both ends without bounds; a negative fac makes every pair of pixels an edge
// (smoothing identical pixels changes nothing).
//
// Draw buffer 0, horizontal data (for runs along rows), of pixel p:
//   r = strength of the edge between p and the pixel above it
//   g = strength of the edge between p and the pixel below it
//   b = strength of the edge between p and its left neighbour (an edge crossing the row)
//   a = 1
// Draw buffer 1, vertical data (for runs along columns):
//   r = strength of the edge between p and its left neighbour
//   g = strength of the edge between p and its right neighbour
//   b = strength of the edge between p and the pixel below it (an edge crossing the column)
//   a = 1
// "Up" is +y: the picture is upright in GL's convention. Pixels beyond the border repeat the
// border, so there is never an edge along it. Strength 0 means no edge.
//
// Unit 0: the frame, nearest filtering.

uniform sampler2D frame;
uniform float fac = 0.07;
uniform float facN = 0.15;

const ivec2 kLast = ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1);
const vec3 kLumaWeights = vec3(0.2126, 0.7152, 0.0722);

float luma(ivec2 pixel) {
    return dot(texelFetch(frame, clamp(pixel, ivec2(0), kLast), 0).rgb, kLumaWeights);
}

vec4 strength(vec4 contrast) {
    vec4 ramp = facN > fac ? clamp((contrast - fac) / (facN - fac), 0.0, 1.0) : vec4(1.0);
    return mix(vec4(0.0), ramp, greaterThan(contrast, vec4(fac)));
}

void main() {
    ivec2 p = ivec2(gl_TexCoord[0].xy * vec2(FRAME_WIDTH, FRAME_HEIGHT));
    float here = luma(p);
    vec4 contrast = abs(here - vec4(luma(p + ivec2(0, 1)), luma(p + ivec2(0, -1)),
                                    luma(p + ivec2(-1, 0)), luma(p + ivec2(1, 0))));
    vec4 edge = strength(contrast); // up, down, left, right
    gl_FragData[0] = vec4(edge.x, edge.y, edge.z, 1.0);
    gl_FragData[1] = vec4(edge.z, edge.w, edge.y, 1.0);
}
