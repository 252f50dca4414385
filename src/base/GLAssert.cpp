/*
 * Turns a pending GL error into a written report followed by an exception; the report goes first
 * because the exception itself carries no details.
 */
#include "base/GLAssert.h"

#include "base/RTAssert.h"

#include <GL/gl.h>
#include <GL/glu.h>

namespace lumo {

void checkGLError(std::string_view source, int line, std::string_view message) {
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) {
        return;
    }
    const auto* text = reinterpret_cast<const char*>(gluErrorString(error));
    writeFailureReport(
        glAssertionReport(source, line, text != nullptr ? text : "unknown error", message));
    throw RTAssertException();
}

} // namespace lumo
