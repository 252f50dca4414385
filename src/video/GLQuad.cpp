/*
 * Gives the corners counter-clockwise from the lower left, setting each texture coordinate before
 * the vertex that takes it.
 */
#include "video/GLQuad.h"

#include <GL/glew.h>

namespace lumo {

void drawFullScreenQuad() {
    glBegin(GL_QUADS);
    glTexCoord2f(0.0f, 0.0f);
    glVertex2f(-1.0f, -1.0f);
    glTexCoord2f(1.0f, 0.0f);
    glVertex2f(1.0f, -1.0f);
    glTexCoord2f(1.0f, 1.0f);
    glVertex2f(1.0f, 1.0f);
    glTexCoord2f(0.0f, 1.0f);
    glVertex2f(-1.0f, 1.0f);
    glEnd();
}

} // namespace lumo
