// Fast approximate anti-aliasing: one pass over the frame, guided by luma alone.
//
// 1. A pixel whose luma differs little from its four neighbours (a range below
//    kContrastFloor, or below kContrastShare of the brightest of the five) is returned as it
//    is: flat areas and gentle gradients pass through untouched.
// 2. Otherwise the second differences across rows and across columns tell whether the local
//    edge runs horizontally or vertically, and the steeper of the two luma steps across it
//    picks the neighbour on the other side of the edge.
// 3. From the boundary between the pixel and that neighbour the pass walks along the edge in
//    both directions (steps growing from 1 to 8 pixels, kStepLengths) until the luma sampled
//    on the boundary leaves the edge's own level by a quarter of the step across it: there
//    the run of the staircase ends.
// 4. If the nearer end turns towards the pixel's side, the pixel lies near a step of the
//    staircase and takes up to half of its neighbour across the edge, falling linearly to
//    nothing in the middle of the run. A second term blends single-pixel specks by how far
//    they stand out from their 3 x 3 neighbourhood (kSubpixelStrength); the larger of the
//    two wins.
//
// The result is one bilinear sample between the pixel and its neighbour across the edge, so it
// never leaves the range of those two pixels.
//
// Unit 0: the frame, linear filtering. Texture coordinates run from 0 to 1 over the frame.

uniform sampler2D frame;

const vec2 kTexel = 1.0 / vec2(FRAME_WIDTH, FRAME_HEIGHT);
const vec3 kLumaWeights = vec3(0.2126, 0.7152, 0.0722);
const float kContrastFloor = 0.0312;
const float kContrastShare = 0.125;
const float kSubpixelStrength = 0.75;
const int kSearchSteps = 12;
const float kStepLengths[kSearchSteps] =
    float[](1.0, 1.0, 1.0, 1.0, 1.0, 1.5, 2.0, 2.0, 2.0, 2.0, 4.0, 8.0);

float lumaAt(vec2 uv) {
    return dot(textureLod(frame, uv, 0.0).rgb, kLumaWeights);
}

void main() {
    vec2 uv = gl_TexCoord[0].xy;
    vec4 centre = textureLod(frame, uv, 0.0);
    float m = dot(centre.rgb, kLumaWeights);
    float up = lumaAt(uv + vec2(0.0, kTexel.y));
    float down = lumaAt(uv - vec2(0.0, kTexel.y));
    float right = lumaAt(uv + vec2(kTexel.x, 0.0));
    float left = lumaAt(uv - vec2(kTexel.x, 0.0));
    float lowest = min(m, min(min(up, down), min(left, right)));
    float highest = max(m, max(max(up, down), max(left, right)));
    float range = highest - lowest;
    if (range < max(kContrastFloor, highest * kContrastShare)) {
        gl_FragColor = centre;
        return;
    }

    float upRight = lumaAt(uv + kTexel);
    float downLeft = lumaAt(uv - kTexel);
    float upLeft = lumaAt(uv + vec2(-kTexel.x, kTexel.y));
    float downRight = lumaAt(uv + vec2(kTexel.x, -kTexel.y));

    // A horizontal edge changes luma from row to row; a vertical one from column to column.
    float acrossRows = 2.0 * abs(up + down - 2.0 * m) + abs(upRight + downRight - 2.0 * right) +
                       abs(upLeft + downLeft - 2.0 * left);
    float acrossColumns = 2.0 * abs(left + right - 2.0 * m) + abs(upLeft + upRight - 2.0 * up) +
                          abs(downLeft + downRight - 2.0 * down);
    bool horizontal = acrossRows >= acrossColumns;

    float positiveSide = horizontal ? up : right;
    float negativeSide = horizontal ? down : left;
    float positiveStep = abs(positiveSide - m);
    float negativeStep = abs(negativeSide - m);
    bool towardsPositive = positiveStep >= negativeStep;
    float across = towardsPositive ? positiveSide : negativeSide;
    float acrossStep = max(positiveStep, negativeStep);
    vec2 toNeighbour = (horizontal ? vec2(0.0, kTexel.y) : vec2(kTexel.x, 0.0)) *
                       (towardsPositive ? 1.0 : -1.0);
    vec2 along = horizontal ? vec2(kTexel.x, 0.0) : vec2(0.0, kTexel.y);

    // On the boundary the bilinear sample is the mean of the two sides.
    float edgeLuma = 0.5 * (m + across);
    float tolerance = 0.25 * acrossStep;
    vec2 boundary = uv + 0.5 * toNeighbour;
    float forward = 0.0;
    float backward = 0.0;
    float forwardDelta = 0.0;
    float backwardDelta = 0.0;
    bool forwardDone = false;
    bool backwardDone = false;
    for (int i = 0; i < kSearchSteps && !(forwardDone && backwardDone); ++i) {
        if (!forwardDone) {
            forward += kStepLengths[i];
            forwardDelta = lumaAt(boundary + forward * along) - edgeLuma;
            forwardDone = abs(forwardDelta) >= tolerance;
        }
        if (!backwardDone) {
            backward += kStepLengths[i];
            backwardDelta = lumaAt(boundary - backward * along) - edgeLuma;
            backwardDone = abs(backwardDelta) >= tolerance;
        }
    }

    float nearer = min(forward, backward);
    float nearerDelta = forward <= backward ? forwardDelta : backwardDelta;
    // The run ends towards the pixel's side when the luma there moves away from the pixel's.
    bool stepAtNearerEnd = ((m - edgeLuma) < 0.0) != (nearerDelta < 0.0);
    float edgeBlend = stepAtNearerEnd ? 0.5 - nearer / (forward + backward) : 0.0;

    float neighbourhood =
        (2.0 * (up + down + left + right) + (upLeft + upRight + downLeft + downRight)) / 12.0;
    float speck = clamp(abs(neighbourhood - m) / range, 0.0, 1.0);
    speck = (3.0 - 2.0 * speck) * speck * speck;
    float speckBlend = speck * speck * kSubpixelStrength;

    gl_FragColor = textureLod(frame, uv + max(edgeBlend, speckBlend) * toNeighbour, 0.0);
}
