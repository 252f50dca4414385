// The capture thread's per-frame path allocates nothing: the latency check, the hand-on of the
// frame and the packet, and a listener that copies the frame into its own buffer. Global
// operator new is replaced in this program to count allocations made while counting is on.
#include "capture/DeckLinkCapture.h"
#include "fixtures/CaptureFixtures.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

void* countedAllocation(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) {
    return countedAllocation(size);
}
void* operator new[](std::size_t size) {
    return countedAllocation(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace lumo {
namespace {

using namespace decklink;
using lumo::test::CountingListener;
using lumo::test::InstalledDriver;
using lumo::test::oneDevice;

// Counts the allocations fn makes.
template <typename Fn>
long allocationsOf(Fn fn) {
    gAllocations = 0;
    gCounting = true;
    fn();
    gCounting = false;
    return gAllocations.load();
}

TEST(PerFramePath, AllocatesNothing) {
    TestSignalInput* input = nullptr;
    DeviceOptions options;
    options.manualDelivery = true;
    options.onInputCreated = [&](TestSignalInput& created) { input = &created; };
    InstalledDriver driver(oneDevice(options));
    DeckLinkCapture capture(bmdModeHD1080p5994, false);
    CountingListener listener(1920 * 1080 * 2);
    capture.frameListener() = &listener;
    capture.audioListener() = &listener;
    capture.start();
    ASSERT_NE(input, nullptr);

    // The callback alone, with frames of the test's own.
    lumo::test::StaticFrame frame(1920, 1080);
    lumo::test::StaticPacket packet(801);
    EXPECT_EQ(allocationsOf([&] {
                  for (int i = 0; i < 50; ++i) {
                      capture.VideoInputFrameArrived(&frame, &packet);
                  }
              }),
              0);
    EXPECT_EQ(listener.frames, 50u);

    // The whole delivery through the device, delivered and dropped frames alike.
    EXPECT_EQ(allocationsOf([&] {
                  for (int i = 0; i < 20; ++i) {
                      input->deliverFrame(i % 3 == 0 ? 1 : 0);
                  }
              }),
              0);
    EXPECT_GT(listener.frames, 50u);
    capture.stop();

    // The counter itself works.
    EXPECT_GT(allocationsOf([] { delete new int(1); }), 0);
}

} // namespace
} // namespace lumo
