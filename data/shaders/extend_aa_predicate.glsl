// TPXAA, pass 3: the predicate carried over in time.
//
// Each share of this frame's predicate (source, channels as in fill_aa_predicate_ext.glsl) is
// kept at least at kPersistence of the same share in the previous TPXAA frame's result (prev).
// On a still picture the result is this frame's predicate; an edge whose predicate flickers
// from frame to frame (noise, a slowly moving edge) keeps being smoothed, fading out over a
// few frames once it has really gone. Shares carried onto pixels that are flat now blend equal
// values and change nothing.
//
// Units: 0 source (this frame's predicate), 1 prev (the other history target).

uniform sampler2D source;
uniform sampler2D prev;

const float kPersistence = 0.5;

void main() {
    ivec2 p = ivec2(gl_TexCoord[0].xy * vec2(FRAME_WIDTH, FRAME_HEIGHT));
    gl_FragColor = max(texelFetch(source, p, 0), kPersistence * texelFetch(prev, p, 0));
}
