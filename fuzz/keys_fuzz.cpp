// keys.ini and startup.ini of arbitrary contents, and arbitrary action text: reading never
// crashes, never reads out of bounds and ends every invalid call with the failed check. The
// actions land on a recording target, not on the GL chain.
//
// Input: keys.ini, a NUL byte, startup.ini (no NUL: all of it is keys.ini). Every bound key
// is then pressed and released once, and the whole input is also read as one action text's
// arguments.
#include "../tests/fixtures/RecordingActions.h"
#include "base/RTAssert.h"
#include "control/ActionText.h"
#include "control/KeyBindings.h"
#include "platform/window/Window.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Runs step; a failed check (an invalid call) is one of the expected ends.
template <typename Step>
void tolerateFailedCheck(Step step) {
    try {
        step();
    } catch (const lumo::RTAssertException&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = std::min(input.find('\0'), input.size());
    std::istringstream keys(input.substr(0, split));
    std::istringstream startup(split < input.size() ? input.substr(split + 1) : std::string());

    std::vector<lumo::test::ActionCall> calls;
    std::unique_ptr<lumo::KeyBindings> bindings;
    tolerateFailedCheck([&] {
        bindings = std::make_unique<lumo::KeyBindings>(
            std::make_unique<lumo::test::RecordingActions>(calls), keys, startup);
    });
    if (bindings != nullptr) {
        for (const auto& [code, text] : bindings->bindings()) {
            bindings->onKey(code, lumo::window::kPress);
            tolerateFailedCheck(
                [&, code = code] { bindings->onKey(code, lumo::window::kRelease); });
        }
    }

    const auto index = static_cast<unsigned>(size % 4);
    tolerateFailedCheck([&] { lumo::actionIntArg(input); });
    tolerateFailedCheck([&] { lumo::actionFloatArg(input, index); });
    tolerateFailedCheck([&] { lumo::actionArg(input, index); });
    return 0;
}
