// For every frame pixel: its colour (rgb) and how smooth the picture is around it (alpha), for
// "scale_lanczos_adaptive.glsl", which sees the picture only through this target.
//
// The measure looks at the pixel's 3 x 3 neighbourhood and takes the largest range (maximum
// minus minimum) of the three channels: 1 when no channel varies by more than 4 code values
// (flat, or flat with capture noise), falling smoothly to 0 when some channel varies by 32
// code values or more (an edge or fine detail passes through the neighbourhood). Edges of
// colour alone count, so that the adaptive filter does not ring on them either. Reads unit 0;
// drawn at the frame size.

uniform sampler2D source;

const float FLAT = 4.0 / 255.0;
const float BUSY = 32.0 / 255.0;

void main() {
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    ivec2 last = ivec2(FRAME_WIDTH - 1, FRAME_HEIGHT - 1);
    vec3 low = vec3(1.0);
    vec3 high = vec3(0.0);
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            vec3 c = texelFetch(source, clamp(pixel + ivec2(dx, dy), ivec2(0), last), 0).rgb;
            low = min(low, c);
            high = max(high, c);
        }
    }
    vec3 range = high - low;
    float busiest = max(range.r, max(range.g, range.b));
    gl_FragColor = vec4(texelFetch(source, pixel, 0).rgb, 1.0 - smoothstep(FLAT, BUSY, busiest));
}
