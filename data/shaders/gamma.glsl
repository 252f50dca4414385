// Gamma correction of the picture on unit 0, per channel on the stored (video-coded) values:
//
//     out = in ^ (1 / gamma)
//
// Black and white stay where they are; a gamma above 1 lifts the mid-tones (brighter picture),
// below 1 it lowers them, and 1 is the identity. Drawn at the picture's size.

uniform sampler2D picture;
uniform float gamma;

void main() {
    vec4 pixel = texelFetch(picture, ivec2(gl_FragCoord.xy), 0);
    gl_FragColor = vec4(pow(pixel.rgb, vec3(1.0 / gamma)), pixel.a);
}
