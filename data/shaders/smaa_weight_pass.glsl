// SMAA, pass 2 of 3: blending weights from the edge lines, with the published area and search
// tables (orthogonal lines, with corner detection; no diagonal search).
//
// For an edge on p's upper side (g of the edges target) p lies on a horizontal line: the line
// is followed to the left and to the right, the crossing edges at both of its ends give its
// shape, and the area table gives how much of p the silhouette through the line's ends covers,
// on either side. The same for an edge on p's left side (r), along a vertical line. Output:
//   r = share of p to take from the pixel above it     (line on p's upper side, p's own side)
//   g = share of the pixel above p to take from p      (the same line, the other side)
//   b = share of p to take from its left neighbour     (line on p's left side, p's own side)
//   a = share of the left neighbour to take from p     (the same line, the other side)
// Each share is at most one half. Pixels without an edge write nothing (the target is cleared).
// A share comes from the line's nearer end; where the crossing edge there goes on past the row
// (column) next to the line, the end is the corner of a larger shape rather than a step of a
// staircase, and the share is cut to kCornerShare, so that corners stay nearly square.
//
// Following a line. With linear filtering a single fetch of the edges target at (x - 0.25,
// y + 0.125), in pixel units with pixel centres at whole numbers, returns for each channel
// (21 a + 7 b + 3 c + d) / 32 of the flags a = (x, y), b = (x - 1, y), c = (x, y + 1) and
// d = (x - 1, y + 1): two pixels of the line and two of the row across it at once, every
// combination a different multiple of 1/32. The search steps two pixels a time while both
// pixels of the line carry its edge and no edge crosses there; the search table, looked up
// with (32 x crossing flags, 32 x line flags), then says how many pixels (0, 1 or 2) of the
// last pair still belong to the line. Its left half serves searches towards the side where the
// crossing flags are stored (left along a row, up along a column), its right half searches
// away from it (right, down), sampling at +0.25 instead of -0.25. Searches stop after
// kMaxSearchSteps pairs; lines beyond that count as 2 x kMaxSearchSteps - 1 pixels long.
// Outside the frame the edges target reads 0 (clamp to a zero border), so a line ends at the
// border as if nothing crossed it there.
//
// Tables as uploaded: the first row of each file is texture row 0, at t = 0. Area table:
// 160 x 560 texels, R and G the two shares (0 to 255 for 0 to 1); its first 80 x 80 texels hold
// the orthogonal patterns as a 5 x 5 grid of 16 x 16 blocks, block (i, j) for crossing values
// (i / 4, j / 4) at the two ends, texel (sqrt(d1), sqrt(d2)) within the block for the line's
// lengths d1 and d2 from p to its two ends. A crossing value is the bilinear mix 3/4 of the
// crossing edge on p's side plus 1/4 of the one on the far side. Search table: 66 x 33 texels
// holding 0, 1 or 2 (read x 255), nearest filtering.
//
// Units: 0 edgesTex (the edges pass's target, linear), 1 areaTex, 2 searchTex.

uniform sampler2D edgesTex;
uniform sampler2D areaTex;
uniform sampler2D searchTex;

const vec2 kFrame = vec2(FRAME_WIDTH, FRAME_HEIGHT);
const vec2 kAreaSize = vec2(160.0, 560.0);
const vec2 kSearchSize = vec2(66.0, 33.0);
const int kMaxSearchSteps = 16;
const float kLongest = float(2 * kMaxSearchSteps - 1);
const float kCornerShare = 0.25;

// The edges target at a position in pixel units (pixel centres at whole numbers), filtered.
vec2 edgesAt(vec2 position) {
    return textureLod(edgesTex, (position + 0.5) / kFrame, 0.0).rg;
}

// x: the mix of crossing flags, y: the mix of line flags, from one search fetch.
bool lineGoesOn(vec2 mix) {
    return mix.y > 26.5 / 32.0 && mix.x < 0.5 / 32.0;
}

float searchTable(vec2 mix, bool awayFromStoredSide) {
    vec2 texel = round(32.0 * mix) + vec2(awayFromStoredSide ? 33.0 : 0.0, 0.0);
    return round(255.0 * textureLod(searchTex, (texel + 0.5) / kSearchSize, 0.0).r);
}

// The pixels of a line beyond p in one direction. `start` is the first fetch, `step` the move
// from pair to pair; along a column the line flags are r and the crossing flags g. A search
// towards the side where crossing flags are stored starts with p's own pair (and counts p
// itself out); one away from it starts after p.
float search(vec2 start, vec2 step, bool alongColumn, bool awayFromStoredSide) {
    vec2 mix = vec2(0.0);
    int pair = 0;
    for (; pair < kMaxSearchSteps; ++pair) {
        vec2 flags = edgesAt(start + float(pair) * step);
        mix = alongColumn ? flags.gr : flags.rg;
        if (!lineGoesOn(mix)) {
            break;
        }
    }
    pair = min(pair, kMaxSearchSteps - 1);
    float pixels = 2.0 * float(pair) + searchTable(mix, awayFromStoredSide);
    return awayFromStoredSide ? min(pixels, kLongest) : pixels - 1.0;
}

// Pixels of the line on p's upper side to the left and right of p, of the line on p's left
// side above and below p.
vec2 searchRow(vec2 p) {
    return vec2(search(p + vec2(-0.25, 0.125), vec2(-2.0, 0.0), false, false),
                search(p + vec2(1.25, 0.125), vec2(2.0, 0.0), false, true));
}
vec2 searchColumn(vec2 p) {
    return vec2(search(p + vec2(-0.125, 0.25), vec2(0.0, 2.0), true, false),
                search(p + vec2(-0.125, -1.25), vec2(0.0, -2.0), true, true));
}

// The factor for a share at distances d from the two ends, whose crossing edges there go on
// (flag 1) or not (flag 0): that of the nearer end, the mean of both in the middle.
float corners(vec2 d, float firstGoesOn, float secondGoesOn) {
    vec2 factor = mix(vec2(1.0), vec2(kCornerShare), greaterThan(vec2(firstGoesOn, secondGoesOn),
                                                                 vec2(0.5)));
    return d.x < d.y ? factor.x : (d.x > d.y ? factor.y : 0.5 * (factor.x + factor.y));
}

// The two shares (p's side, far side) for a pixel d.x and d.y pixels from the line's two ends,
// with the crossing values found there.
vec2 area(vec2 d, float crossingFirst, float crossingSecond) {
    vec2 texel = 16.0 * round(4.0 * vec2(crossingFirst, crossingSecond)) + sqrt(d);
    return textureLod(areaTex, (texel + 0.5) / kAreaSize, 0.0).rg;
}

void main() {
    ivec2 p = ivec2(gl_TexCoord[0].xy * kFrame);
    vec2 edges = texelFetch(edgesTex, p, 0).rg;
    if (edges.r + edges.g == 0.0) {
        discard;
    }
    vec4 weights = vec4(0.0);
    vec2 pixel = vec2(p);
    if (edges.g > 0.5) {
        vec2 d = searchRow(pixel);
        // Crossing edges are left edges: at the left end those of its first pixel, at the right
        // end those of the pixel after its last; 3/4 from p's row, 1/4 from the row above.
        float first = edgesAt(vec2(pixel.x - d.x, pixel.y + 0.25)).r;
        float second = edgesAt(vec2(pixel.x + d.y + 1.0, pixel.y + 0.25)).r;
        weights.rg = area(d, first, second);
        // p's share comes from the nearer end. A crossing edge that goes on past the next row
        // (on p's side below p's row, on the far side above the row above) makes it a corner.
        vec2 ends = vec2(pixel.x - d.x, pixel.x + d.y + 1.0);
        weights.r *= corners(d, edgesAt(vec2(ends.x, pixel.y - 1.0)).r,
                             edgesAt(vec2(ends.y, pixel.y - 1.0)).r);
        weights.g *= corners(d, edgesAt(vec2(ends.x, pixel.y + 2.0)).r,
                             edgesAt(vec2(ends.y, pixel.y + 2.0)).r);
    }
    if (edges.r > 0.5) {
        vec2 d = searchColumn(pixel);
        // Crossing edges are upper edges: at the top end those of its last pixel, at the bottom
        // end those of the pixel below it; 3/4 from p's column, 1/4 from the column to the left.
        float first = edgesAt(vec2(pixel.x - 0.25, pixel.y + d.x)).g;
        float second = edgesAt(vec2(pixel.x - 0.25, pixel.y - d.y - 1.0)).g;
        weights.ba = area(d, first, second);
        vec2 ends = vec2(pixel.y + d.x, pixel.y - d.y - 1.0);
        weights.b *= corners(d, edgesAt(vec2(pixel.x + 1.0, ends.x)).g,
                             edgesAt(vec2(pixel.x + 1.0, ends.y)).g);
        weights.a *= corners(d, edgesAt(vec2(pixel.x - 2.0, ends.x)).g,
                             edgesAt(vec2(pixel.x - 2.0, ends.y)).g);
    }
    gl_FragColor = weights;
}
