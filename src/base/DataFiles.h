// Where Lumo's read-only data is found. Every data file is named by its path relative to the
// working directory ("shaders/gamma.glsl", "textures/smaa_area.raw", "font.ttf", "keys.ini"),
// as the reports and warnings name it. It is opened from the working directory when it is
// there; otherwise from beside the executable (a build tree: build/bin holds the program and
// its data); otherwise from the installed data directory, ../share/lumo relative to the
// executable's directory (an installed tree: bin/lumo and share/lumo/). Files the user writes
// or edits (logs, screenshots, startup.ini, a keys.ini of their own) are never looked up
// elsewhere: they stay in the working directory.
#pragma once

#include <string>
#include <vector>

namespace lumo {

// The path to open for the data file `relative`: the first of the places above that holds it,
// or `relative` itself when none does (so that opening it fails with the usual message).
std::string dataFilePath(const std::string& relative);

// The directories searched after the working directory, in order (absolute paths).
std::vector<std::string> dataDirectories();

} // namespace lumo
