// The Lanczos filter's weights, drawn once at start-up into the 64 x 8 table (one 16-bit float
// per texel) that "scale_lanczos_static.glsl" and "scale_lanczos_adaptive.glsl" read.
//
// Kernel: three lobes, L(x) = sinc(x) * sinc(x / 3) for |x| < 3 and 0 beyond, with
// sinc(x) = sin(pi x) / (pi x) and L(0) = 1. Three lobes keep the passband flatter (detail
// sharper) than two, at six taps per axis when magnifying; the ringing the extra lobe brings
// at hard edges is what the adaptive mode takes away where it would show.
//
// Layout: the table holds L at the distances 0 to 3 pixels in steps of 1/168 pixel. The texel
// in column c (0..63) of row r (0..7) holds L(d) with d = (63 r + c) / 168: each row spans 3/8
// of a pixel in 63 steps, and its last column repeats the first column of the next row. A
// lookup of d therefore finds both neighbouring samples in one row, at row floor(8 d / 3) and
// columns floor(x) and floor(x) + 1 with x = fract(8 d / 3) * 63, and interpolates between
// them by fract(x): never across two rows, and the same whether the shader filters linearly
// along the row or reads the two texels itself. The whole distances 1, 2 and 3 fall on samples
// (d = 168 / 168, 336 / 168, 504 / 168) and hold exactly 0, so a picture drawn at 1:1 comes
// out as it went in. Linear interpolation between samples 1/168 apart is off the formula by
// less than 2e-5, well below the table's half-float precision.

const float PI = 3.14159265358979;
const int STEPS_PER_PIXEL = 168;

void main() {
    ivec2 texel = ivec2(gl_FragCoord.xy);
    int index = texel.y * 63 + texel.x;
    float weight;
    if (index == 0) {
        weight = 1.0;
    } else if (index % STEPS_PER_PIXEL == 0) {
        weight = 0.0; // sin(pi x) at a whole x, exactly
    } else {
        float x = PI * float(index) / float(STEPS_PER_PIXEL);
        weight = 3.0 * sin(x) * sin(x / 3.0) / (x * x);
    }
    gl_FragColor = vec4(weight);
}
