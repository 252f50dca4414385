// Input and reader: a named pipe read without blocking (see the header).
#include "platform/decklink/media/MediaPipe.h"

#include "platform/decklink/media/MediaSource.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo::decklink {
namespace {

// The I/O context's buffer; large reads bypass it and go straight into the packet.
constexpr int kBufferBytes = 1 << 16;
// How long one wait for data lasts before the interrupt is asked again.
constexpr int kWaitSliceMs = 20;

} // namespace

bool MediaPipe::isPipe(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

MediaPipe* MediaPipe::open(const std::string& path, MediaInterrupt& interrupt, int& error) {
    // Without O_NONBLOCK the open itself would wait, uninterruptibly, for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    auto* pipe = new MediaPipe(fd, interrupt);
    if (pipe->context_ == nullptr) {
        delete pipe;
        error = ENOMEM;
        return nullptr;
    }
    return pipe;
}

MediaPipe::MediaPipe(int fd, MediaInterrupt& interrupt)
    : fd_(fd)
    , interrupt_(interrupt) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    if (buffer == nullptr) {
        return;
    }
    context_ =
        avio_alloc_context(buffer, kBufferBytes, 0, this, &MediaPipe::read, nullptr, nullptr);
    if (context_ == nullptr) {
        av_free(buffer);
        return;
    }
    context_->seekable = 0;
}

MediaPipe::~MediaPipe() {
    if (context_ != nullptr) {
        av_freep(&context_->buffer);
        avio_context_free(&context_);
    }
    ::close(fd_);
}

int MediaPipe::read(void* opaque, std::uint8_t* buffer, int size) {
    auto* pipe = static_cast<MediaPipe*>(opaque);
    for (;;) {
        const ssize_t got = ::read(pipe->fd_, buffer, static_cast<std::size_t>(size));
        if (got > 0) {
            return static_cast<int>(got);
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            return AVERROR(errno);
        }
        // Nothing now: no writer yet (0), or a writer that has written nothing more (EAGAIN).
        if (MediaInterrupt::callback(&pipe->interrupt_) != 0) {
            return AVERROR_EXIT;
        }
        pollfd wait{pipe->fd_, POLLIN, 0};
        const int ready = ::poll(&wait, 1, kWaitSliceMs);
        if (ready < 0 && errno != EINTR) {
            return AVERROR(errno);
        }
        // A writer came and went without leaving data: the pipe has ended. (Until a writer
        // first comes, poll reports nothing and the wait goes on.)
        if (ready > 0 && (wait.revents & POLLIN) == 0 && (wait.revents & POLLHUP) != 0) {
            return AVERROR_EOF;
        }
    }
}

} // namespace lumo::decklink
