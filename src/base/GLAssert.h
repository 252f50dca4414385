// The GL runtime check: placed after a group of GL calls, it reads the pending GL error once
// and, when there is one, writes the GL form of the failure report and raises
// RTAssertException.
#pragma once

#include <string_view>

namespace lumo {

// Reads glGetError() once; on an error writes the report with the error's text (from
// gluErrorString) and raises RTAssertException. Needs a current GL context.
void checkGLError(std::string_view source, int line, std::string_view message);

} // namespace lumo

#define GL_RT_ASSERT(source, message) ::lumo::checkGLError((source), __LINE__, (message))
