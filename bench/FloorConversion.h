// The conversion of the floor programs: one fragment pass from UYVY texels uploaded in GL_RGBA
// (or GL_ABGR_EXT) order to BT.709 RGB, limited range, one output pixel per frame pixel, the
// frame's first row at the top of the window, each pixel pair's chroma repeated for both. The
// texel is fetched at the integer position computed from the window position, or sampled
// (nearest) at the quad's texture coordinate, which llvmpipe does faster. Shared by the
// benchmarks that measure a chain against the least a viewer can do.
#pragma once

#include <GL/glew.h>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lumo::bench {

enum class FloorFetch { fetched, sampled };

inline std::string floorConversionShader(bool abgrOrder, FloorFetch fetch) {
    const char* unpack = abgrOrder ? "float y0 = t.b; float y1 = t.r; vec2 uv = t.ag;"
                                   : "float y0 = t.g; float y1 = t.a; vec2 uv = t.rb;";
    const char* texel =
        fetch == FloorFetch::fetched
            ? "vec4 t = texelFetch(uyvy, ivec2(p.x / 2, height - 1 - p.y), 0);\n"
            : "vec4 t = texture2D(uyvy, vec2(gl_TexCoord[0].x, 1.0 - gl_TexCoord[0].y));\n";
    return std::string("#version 410 compatibility\n"
                       "uniform sampler2D uyvy;\n"
                       "uniform int height;\n"
                       "void main() {\n"
                       "    ivec2 p = ivec2(gl_FragCoord.xy);\n"
                       "    ") +
           texel + "    " + unpack +
           "\n"
           "    float y = ((p.x & 1) == 0 ? y0 : y1) - 16.0 / 255.0;\n"
           "    y *= 255.0 / 219.0;\n"
           "    vec2 c = (uv - 128.0 / 255.0) * (255.0 / 224.0);\n"
           "    gl_FragColor = vec4(clamp(vec3(y + 1.5748 * c.y,\n"
           "                                   y - 0.187324 * c.x - 0.468124 * c.y,\n"
           "                                   y + 1.8556 * c.x), 0.0, 1.0), 1.0);\n"
           "}\n";
}

// The program of that shader, made current, its sampler on unit 0. Ends the process when the
// shader does not compile (a benchmark has nobody to report to).
inline GLuint useFloorConversion(bool abgrOrder, FloorFetch fetch, int frameHeight) {
    const std::string source = floorConversionShader(abgrOrder, fetch);
    const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == 0) {
        char log[4096];
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        std::fprintf(stderr, "floor shader: %s\n", log);
        std::exit(1);
    }
    const GLuint program = glCreateProgram();
    glAttachShader(program, shader);
    glLinkProgram(program);
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "uyvy"), 0);
    glUniform1i(glGetUniformLocation(program, "height"), frameHeight);
    return program;
}

// A w/2 x h RGBA8 texture for UYVY frames, nearest filtering, bound on unit 0.
inline GLuint makeUyvyTexture(int width, int height) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width / 2, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
    return texture;
}

} // namespace lumo::bench
