#include "base/MainThreadWake.h"

#include "base/RTAssert.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace lumo::wake {
namespace {
// Written once by the main thread (release), read by any thread.
std::atomic<int> gDescriptor{-1};
static_assert(std::atomic<int>::is_always_lock_free);
} // namespace

int makeDescriptor() {
    const int existing = gDescriptor.load(std::memory_order_acquire);
    if (existing >= 0) {
        return existing;
    }
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        warning(std::string("Could not make the frame loop's wake-up descriptor (") +
                std::strerror(errno) + "); the frame loop runs without pause.");
        return -1;
    }
    gDescriptor.store(fd, std::memory_order_release);
    return fd;
}

int descriptor() noexcept {
    return gDescriptor.load(std::memory_order_acquire);
}

void wakeMainThread() noexcept {
    const int fd = gDescriptor.load(std::memory_order_relaxed);
    if (fd < 0) {
        return;
    }
    const int savedErrno = errno; // a signal handler leaves errno as it found it
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow, which leaves it readable all the same.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    errno = savedErrno;
}

void clear() noexcept {
    const int fd = gDescriptor.load(std::memory_order_relaxed);
    if (fd < 0) {
        return;
    }
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof count);
}

} // namespace lumo::wake
