// Input and reader (the thread that opens or reads the source). A named pipe (FIFO) read through
// an I/O context of our own: opened without blocking, so that a pipe nobody writes yet is a
// source that has not come, and every read waits for data in short slices, giving up as soon as
// the interrupt says so (the streams stop, the process ends, the deadline passes). A writer that
// goes is the pipe's end; a new writer can come later, to a new opening.
#pragma once

#include <cstdint>
#include <string>

struct AVIOContext;

namespace lumo::decklink {

struct MediaInterrupt;

class MediaPipe {
public:
    // The pipe at path, opened for reading; null with the reason (errno) when it cannot be.
    static MediaPipe* open(const std::string& path, MediaInterrupt& interrupt, int& error);
    ~MediaPipe();
    MediaPipe(const MediaPipe&) = delete;
    MediaPipe& operator=(const MediaPipe&) = delete;

    // The context a demuxer reads the pipe through (AVFMT_FLAG_CUSTOM_IO); owned by the pipe.
    AVIOContext* context() const { return context_; }

    // True for a path that names a named pipe.
    static bool isPipe(const std::string& path);

private:
    MediaPipe(int fd, MediaInterrupt& interrupt);
    static int read(void* opaque, std::uint8_t* buffer, int size);

    const int fd_;
    MediaInterrupt& interrupt_;
    AVIOContext* context_ = nullptr;
};

} // namespace lumo::decklink
