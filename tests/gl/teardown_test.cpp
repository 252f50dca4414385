// The program's three main objects torn down as the entry point does when it is left by
// unwinding (presenter, audio renderer, sound output, capture source), while the driver's
// threads still deliver because stopping the streams failed: once in the presenter's
// destructor, once in the shutdown that a close request runs. Nothing may reach a listener
// that has gone; under AddressSanitizer a call into one is a heap-use-after-free.
#include "audio/AudioRenderer.h"
#include "base/RTAssert.h"
#include "capture/DeckLinkCapture.h"
#include "fixtures/CaptureFixtures.h"
#include "fixtures/ScopedEnv.h"
#include "fixtures/ScratchDir.h"
#include "platform/audio_out/SdlAudioOutput.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"
#include "text/Font.h"
#include "video/GLPresenter.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

// clang-format off
#include "fixtures/XClose.h" // last: Xlib's macros break headers included after it
// clang-format on

#ifndef LUMO_DATA_DIR
#error "LUMO_DATA_DIR must name the source tree's data directory"
#endif

namespace lumo {
namespace {

using namespace decklink;

template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(TeardownAfterAFailedStop, TheListenersGoWhileTheDriverStillDelivers) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    enum class Failure { inThePresentersDestructor, inTheCloseRequestsShutdown };
    for (const Failure failure :
         {Failure::inThePresentersDestructor, Failure::inTheCloseRequestsShutdown}) {
        SCOPED_TRACE(failure == Failure::inThePresentersDestructor ? "presenter's destructor"
                                                                   : "close request");
        test::ScratchDir scratch;
        for (const char* folder : {"shaders", "textures"}) {
            std::filesystem::copy(std::filesystem::path(LUMO_DATA_DIR) / folder, folder,
                                  std::filesystem::copy_options::recursive);
        }
        test::ScopedEnv silent("SDL_AUDIODRIVER", "dummy");
        TestSignalInput* input = nullptr;
        DeviceOptions options;
        options.failingCall = DeviceCall::StopStreams;
        options.onInputCreated = [&](TestSignalInput& created) { input = &created; };
        test::InstalledDriver driver(test::oneDevice(options));

        auto capture = std::make_unique<DeckLinkCapture>(bmdModeHD720p60, false);
        auto output = std::make_unique<audio_out::SdlAudioOutput>();
        auto audio = std::make_unique<AudioRenderer>(capture.get(), *output);
        unloadFont(); // a font of an earlier test belongs to a context that is gone
        auto presenter = std::make_unique<GLPresenter>(capture.get(), 1280, 720, 60);
        capture->start();
        ASSERT_TRUE(eventually([&] {
            presenter->step();
            return presenter->framesShown() >= 2;
        }));

        ::testing::internal::CaptureStderr();
        if (failure == Failure::inTheCloseRequestsShutdown) {
            ASSERT_TRUE(test::sendCloseRequest(presenter->window().nativeHandle()));
            bool raised = false;
            ASSERT_TRUE(eventually([&] {
                try {
                    presenter->step();
                } catch (const RTAssertException&) {
                    raised = true;
                }
                return raised;
            }));
        }
        unloadFont();
        presenter.reset();
        audio.reset();
        output.reset();
        ::testing::internal::GetCapturedStderr();

        // The driver goes on delivering; nothing reaches the presenter or the renderer.
        const std::uint64_t delivered = input->framesDelivered();
        ASSERT_TRUE(eventually([&] { return input->framesDelivered() >= delivered + 3; }));
        EXPECT_FALSE(capture->captureFailed());
        ::testing::internal::CaptureStderr();
        capture.reset();
        ::testing::internal::GetCapturedStderr();
    }
}

} // namespace
} // namespace lumo
