#include "base/ExitPath.h"

namespace lumo {
namespace {
std::function<void()> gExitPath; // main thread only
} // namespace

void setExitPath(std::function<void()> handler) {
    gExitPath = std::move(handler);
}

void exitPath() {
    if (gExitPath) {
        gExitPath();
    }
}

} // namespace lumo
