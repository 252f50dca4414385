// Local contrast enhancement: each pixel's luma is moved away from the luma of its gathered
// surroundings (the last pyramid level, 1/32 of the frame in each direction, read with linear
// filtering: a smooth, centre-weighted average over about 100 x 100 pixels) by
// contrastIncrease times their difference:
//
//     out = original + contrastIncrease * (Y(original) - Y(gathered))
//
// with Y the BT.709 luma (0.2126 R + 0.7152 G + 0.0722 B). The same amount is added to the
// three channels, which moves the luma by exactly that much and leaves the colour differences
// as they were, so hues do not shift. Where the surroundings are as bright as the pixel (a
// flat picture) nothing changes; a negative contrastIncrease lowers the contrast. Clamped to
// 0..1; drawn at the frame size.

uniform sampler2D original;
uniform sampler2D gathered;
uniform float contrastIncrease;

const vec3 LUMA = vec3(0.2126, 0.7152, 0.0722);

void main() {
    vec4 pixel = texelFetch(original, ivec2(gl_FragCoord.xy), 0);
    vec3 surroundings = texture(gathered, gl_TexCoord[0].xy).rgb;
    float lift = contrastIncrease * (dot(pixel.rgb, LUMA) - dot(surroundings, LUMA));
    gl_FragColor = vec4(clamp(pixel.rgb + lift, 0.0, 1.0), pixel.a);
}
