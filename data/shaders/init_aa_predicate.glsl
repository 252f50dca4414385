// PXAA and TPXAA, pass 1: the edges between neighbouring pixels, split into the data for runs
// along rows and the data for runs along columns.
//
// An edge lies between two neighbours whose luma contrast c is above fac. Its strength grows
// linearly from 0 at c = fac to 1 at c = facN and stays 1 above; when facN is not above fac,
// every edge has strength 1. So fac is the contrast below which two pixels count as one
// surface, and facN the contrast from which an edge is smoothed in full. The adjustPredicate
// action moves both ends without bounds; a negative fac makes every pair of pixels an edge
// (smoothing identical pixels changes nothing). Strengths are rounded to the 8-bit steps the
// targets store; an edge whose strength rounds to 0 is no edge.
//
// Draw buffer 0, horizontal data of pixel p (for runs along rows):
//   r = strength of the edge between p and the pixel above it
//   g = strength of the edge between p and the pixel below it
//   b = which edges cross the rows at p's left boundary, as bits / 255: 1 in p's row (p and
//       its left neighbour differ), 2 in the row above, 4 in the row below
//   a = 1
// Draw buffer 1, vertical data (for runs along columns):
//   r = strength of the edge between p and its left neighbour
//   g = strength of the edge between p and its right neighbour
//   b = which edges cross the columns at p's lower boundary, as bits / 255: 1 in p's column (p
//       and the pixel below differ), 2 in the column to the left, 4 in the column to the right
//   a = 1
// "Up" is +y: the picture is upright in GL's convention. Beyond the frame there are no edges.
//
// Unit 0: the frame, nearest filtering.

uniform sampler2D frame;
uniform float fac = 0.07;
uniform float facN = 0.15;

const ivec2 kLast = ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1);
const vec3 kLumaWeights = vec3(0.2126, 0.7152, 0.0722);

// Luma of a pixel, or -1 beyond the frame.
float luma(ivec2 pixel) {
    bool inside = all(greaterThanEqual(pixel, ivec2(0))) && all(lessThanEqual(pixel, kLast));
    return inside ? dot(texelFetch(frame, pixel, 0).rgb, kLumaWeights) : -1.0;
}

// The strength of the edge between two pixels of these lumas (0 where one lies outside).
float edge(float a, float b) {
    if (a < 0.0 || b < 0.0) {
        return 0.0;
    }
    float contrast = abs(a - b);
    if (contrast <= fac) {
        return 0.0;
    }
    float strength = facN > fac ? clamp((contrast - fac) / (facN - fac), 0.0, 1.0) : 1.0;
    return round(strength * 255.0) / 255.0;
}

float bit(float strength, float value) {
    return strength > 0.0 ? value : 0.0;
}

void main() {
    ivec2 p = ivec2(gl_TexCoord[0].xy * vec2(FRAME_WIDTH, FRAME_HEIGHT));
    float here = luma(p);
    float up = luma(p + ivec2(0, 1));
    float down = luma(p + ivec2(0, -1));
    float left = luma(p + ivec2(-1, 0));
    float right = luma(p + ivec2(1, 0));
    float aboveEdge = edge(here, up);
    float belowEdge = edge(here, down);
    float leftEdge = edge(here, left);
    float rightEdge = edge(here, right);
    float rowCrossings = bit(leftEdge, 1.0) + bit(edge(up, luma(p + ivec2(-1, 1))), 2.0) +
                         bit(edge(down, luma(p + ivec2(-1, -1))), 4.0);
    float columnCrossings = bit(belowEdge, 1.0) + bit(edge(left, luma(p + ivec2(-1, -1))), 2.0) +
                            bit(edge(right, luma(p + ivec2(1, -1))), 4.0);
    gl_FragData[0] = vec4(aboveEdge, belowEdge, rowCrossings / 255.0, 1.0);
    gl_FragData[1] = vec4(leftEdge, rightEdge, columnCrossings / 255.0, 1.0);
}
