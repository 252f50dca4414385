// The quad every full-screen pass draws.
#pragma once

namespace lumo {

// Draws with whatever framebuffer, viewport, program and textures are current. With identity
// matrices the quad covers the whole viewport exactly, and texture coordinate set 0 runs from
// (0, 0) at the lower-left corner to (1, 1) at the upper-right, whatever the size of the
// textures that are read. Four immediate-mode vertices, no buffers.
void drawFullScreenQuad();

} // namespace lumo
