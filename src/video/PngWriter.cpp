/*
 * Saves pixel buffers as PNG files on one background thread. write reserves the file name and
 * queues the job; the worker takes jobs in order, saves each through DevIL, then drops the
 * reservation and records a failure text if there is one. showFailures later moves those texts to
 * the console on its caller's thread. One mutex guards the queue, reservations and failures, while
 * a separate one serialises DevIL, so a slow save does not block callers that only queue or ask
 * about a name.
 */
#include "video/PngWriter.h"

#include "base/RTAssert.h"
#include "base/stuff.h"
#include "text/Console.h"

#include <IL/il.h>
#include <filesystem>
#include <system_error>

namespace lumo {
namespace {

// The error_code overload does not throw on a failed query; such a path counts as absent.
bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// The directory the file goes into, "." for a bare name.
std::filesystem::path directoryOf(const std::string& fileName) {
    const std::filesystem::path parent = std::filesystem::path(fileName).parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string reasonFor(ILenum error, const std::string& fileName) {
    switch (error) {
    case IL_COULD_NOT_OPEN_FILE: {
        const std::filesystem::path directory = directoryOf(fileName);
        std::error_code ignored;
        // Existence is tested first because is_directory is false for a missing path too, which
        // would give the wrong advice.
        if (!std::filesystem::exists(directory, ignored)) {
            return "the directory " + directory.string() +
                   " does not exist; create it in the working directory";
        }
        if (!std::filesystem::is_directory(directory, ignored)) {
            return directory.string() + " is not a directory; replace it with one";
        }
        return "the file cannot be created; make " +
               (directory == "." ? std::string("the working directory") : directory.string()) +
               " writable";
    }
    case IL_FILE_ALREADY_EXISTS:
        return "a file of that name exists already";
    case IL_OUT_OF_MEMORY:
        return "out of memory";
    case IL_LIB_PNG_ERROR:
        return "the PNG library failed while writing (is the disk full?)";
    default:
        return formatString("DevIL error 0x%04X", static_cast<unsigned>(error));
    }
}

} // namespace

std::optional<std::string> writePngFile(const std::uint8_t* pixels, int width, int height,
                                        const std::string& fileName) {
    // DevIL's bound image and error stack are global state, so the lock covers the whole sequence,
    // down to reading the error.
    std::lock_guard<std::mutex> lock(PngWriter::devilMutex());
    while (ilGetError() != IL_NO_ERROR) {
        // Errors left from an earlier use belong to it.
    }
    // Noted before saving, so that the clean-up after a failure removes only a file this call
    // created, not one that was there already.
    const bool existedBefore = exists(fileName);
    ILuint image = 0;
    ilGenImages(1, &image);
    ilBindImage(image);
    // An image made this way has its origin at the lower-left corner, as the rows come from GL;
    // DevIL writes the file upright.
    ILboolean saved = ilTexImage(static_cast<ILuint>(width), static_cast<ILuint>(height), 1, 3,
                                 IL_RGB, IL_UNSIGNED_BYTE, const_cast<std::uint8_t*>(pixels));
    if (saved == IL_TRUE) {
        saved = ilSaveImage(fileName.c_str());
    }
    // Read before the image is deleted, so that the code reported comes from the failed upload or
    // save.
    const ILenum error = saved == IL_TRUE ? IL_NO_ERROR : ilGetError();
    ilDeleteImages(1, &image);
    if (saved == IL_TRUE) {
        return std::nullopt;
    }
    if (!existedBefore && exists(fileName)) {
        std::error_code ignored;
        std::filesystem::remove(fileName, ignored); // half-written: worse than none
    }
    return reasonFor(error, fileName);
}

PngWriter& PngWriter::instance() {
    static PngWriter writer;
    return writer;
}

std::mutex& PngWriter::devilMutex() {
    static std::mutex mutex;
    return mutex;
}

// DevIL needs this before its first use, and writePngFile does not call it. Repeated or
// simultaneous calls are harmless: one runs ilInit and the others wait for it.
void PngWriter::initializeDevil() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard<std::mutex> lock(devilMutex());
        ilInit();
    });
}

PngWriter::PngWriter() {
    // The DevIL lock is made first, so that it outlives the writer whose worker takes it.
    devilMutex();
}

// Jobs still queued are written before the join returns, since the worker leaves only on an empty
// queue. Setting the flag under the lock keeps the worker from missing it between testing its
// condition and falling asleep.
PngWriter::~PngWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void PngWriter::write(PngJob job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The name is copied before the job is moved from. The thread starts with the first job
        // and blocks on the mutex until this scope ends.
        reserved_.insert(job.fileName);
        queue_.push_back(std::move(job));
        if (!worker_.joinable()) {
            worker_ = std::thread([this] { work(); });
        }
    }
    wake_.notify_one();
}

// Reservations are checked before the disk. In the reverse order a job could finish between the
// two checks, and its new file would be missed by both. The answer reserves nothing.
bool PngWriter::isTaken(const std::string& fileName) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reserved_.count(fileName) != 0) {
            return true;
        }
    }
    return exists(fileName);
}

void PngWriter::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return; // stopping, and nothing left to write
        }
        PngJob job = std::move(queue_.front());
        queue_.pop_front();
        // Encoding and disk access run unlocked, so write and isTaken need not wait for them.
        lock.unlock();
        const std::optional<std::string> failure =
            writePngFile(job.pixels.data(), job.width, job.height, job.fileName);
        std::string text;
        if (failure) {
            text = "Could not save " + job.fileName + ": " + *failure + ".";
            warning(text);
        }
        job.pixels = {}; // the buffer goes before the next job is taken
        lock.lock();
        // Erasing by iterator removes a single entry. The reservation goes in the same locked
        // section that records the failure, so whoever sees the writer idle also finds the failure
        // text.
        reserved_.erase(reserved_.find(job.fileName));
        if (failure) {
            failures_.push_back(std::move(text));
            hasFailures_.store(true, std::memory_order_release);
        }
        idle_.notify_all();
    }
}

void PngWriter::showFailures() {
    // Without failures this costs one atomic load and no lock, which suits frequent calls.
    if (!hasFailures_.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        texts.swap(failures_);
        // Cleared under the same lock as the swap, so a failure recorded afterwards sets the flag
        // again and is not lost.
        hasFailures_.store(false, std::memory_order_relaxed);
    }
    for (std::string& text : texts) {
        Console::instance().addMessage(std::move(text));
    }
}

void PngWriter::waitUntilIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue is not enough: the job being written has left it, but its name stays reserved
    // until the save ends.
    idle_.wait(lock, [this] { return queue_.empty() && reserved_.empty(); });
}

} // namespace lumo
