// One level of the local-contrast pyramid: a half-size version of the input on unit 0 (the
// frame, or the level before). Each output pixel is the mean of the 4 x 4 input pixels
// centred on it, taken as four linearly filtered reads each of which averages a 2 x 2 block;
// the wider box keeps the reduced picture free of the blockiness a plain 2 x 2 mean leaves
// after five halvings. Input pixels beyond the edge repeat it (clamp-to-edge).

uniform sampler2D source;

void main() {
    vec2 texel = 1.0 / vec2(textureSize(source, 0));
    vec2 uv = gl_TexCoord[0].xy;
    gl_FragColor = 0.25 * (texture(source, uv + vec2(-texel.x, -texel.y)) +
                           texture(source, uv + vec2(texel.x, -texel.y)) +
                           texture(source, uv + vec2(-texel.x, texel.y)) +
                           texture(source, uv + vec2(texel.x, texel.y)));
}
