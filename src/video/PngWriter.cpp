#include "video/PngWriter.h"

#include "base/RTAssert.h"
#include "base/stuff.h"
#include "text/Console.h"

#include <IL/il.h>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <new>
#include <system_error>
#include <unistd.h>
#include <variant>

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

std::string errorText(int error) {
    return std::generic_category().message(error);
}

// Why the file could not be created (open's errno), with the fix where there is one.
std::string reasonForCreate(int error, const std::string& fileName) {
    const std::filesystem::path directory = directoryOf(fileName);
    switch (error) {
    case ENOENT:
    case ENOTDIR: {
        std::error_code ignored;
        if (!std::filesystem::exists(directory, ignored)) {
            return "the directory " + directory.string() +
                   " does not exist; create it in the working directory";
        }
        if (!std::filesystem::is_directory(directory, ignored)) {
            return directory.string() + " is not a directory; replace it with one";
        }
        return errorText(error);
    }
    case EACCES:
    case EPERM:
    case EROFS:
        return "the file cannot be created; make " +
               (directory == "." ? std::string("the working directory") : directory.string()) +
               " writable";
    case EEXIST:
        return "a file of that name exists already";
    default:
        return errorText(error);
    }
}

// The PNG file's bytes, encoded by DevIL into memory (under the DevIL lock), or why it could
// not be encoded. DevIL's writers do not look at what their writes return, so a file DevIL
// wrote itself could be cut short by a full disk while the save still reports success; the
// bytes are therefore made here and written with checked writes by writeWhole.
std::variant<std::vector<std::uint8_t>, std::string> encodePng(const std::uint8_t* pixels,
                                                               int width, int height) {
    // Room for every PNG of the picture: the filtered rows (a filter byte before each) stored
    // uncompressed in the worst case, with zlib's block headers (5 bytes per block of up to
    // 64 KiB) and the chunk headers (12 bytes per IDAT chunk of at least 8 KiB) well inside
    // 1/128 more, and the file's own header and end chunks inside 4 KiB.
    const std::uint64_t filtered =
        static_cast<std::uint64_t>(height) * (static_cast<std::uint64_t>(width) * 3 + 1);
    const std::uint64_t capacity = filtered + filtered / 128 + 4096;
    if (capacity >= std::numeric_limits<ILuint>::max()) {
        return std::string("the picture is too large for a PNG file");
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(capacity));
    } catch (const std::bad_alloc&) {
        return std::string("out of memory");
    }
    std::lock_guard<std::mutex> lock(PngWriter::devilMutex());
    while (ilGetError() != IL_NO_ERROR) {
        // Errors left from an earlier use belong to it.
    }
    ILuint image = 0;
    ilGenImages(1, &image);
    ilBindImage(image);
    // An image made this way has its origin at the lower-left corner, as the rows come from GL;
    // DevIL encodes it upright.
    ILuint size = 0;
    if (ilTexImage(static_cast<ILuint>(width), static_cast<ILuint>(height), 1, 3, IL_RGB,
                   IL_UNSIGNED_BYTE, const_cast<std::uint8_t*>(pixels)) == IL_TRUE) {
        size = ilSaveL(IL_PNG, bytes.data(), static_cast<ILuint>(capacity));
    }
    // A write past the end of the buffer is an error of DevIL's, not a short result.
    const ILenum error = ilGetError();
    ilDeleteImages(1, &image);
    if (error != IL_NO_ERROR || size == 0 || size >= capacity) {
        switch (error) {
        case IL_OUT_OF_MEMORY:
            return std::string("out of memory");
        case IL_LIB_PNG_ERROR:
            return std::string("the PNG library failed while encoding");
        default:
            return formatString("DevIL error 0x%04X while encoding", static_cast<unsigned>(error));
        }
    }
    bytes.resize(size);
    return bytes;
}

// Creates fileName, which must not exist, and writes all of bytes into it: a short write is
// followed by the rest, an interrupted one is repeated, and the close is checked as well, since
// some file systems report a failed write only there. Nothing on success; otherwise the
// reason, and a file begun here is removed again (a cut PNG is worse than none). The data are
// not forced to the disk (no fsync): what the file system took is what a reader of the file
// sees.
std::optional<std::string> writeWhole(const std::vector<std::uint8_t>& bytes,
                                      const std::string& fileName) {
    const int fd =
        ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); // owned here
    if (fd < 0) {
        return reasonForCreate(errno, fileName);
    }
    int error = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        if (written == 0) {
            error = ENOSPC; // a regular file that takes no byte has no room for it
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    // On Linux the descriptor is released even when close fails or is interrupted; only a
    // real error (EIO, ENOSPC, EDQUOT on a network file system) says the data were lost.
    if (::close(fd) != 0 && errno != EINTR && error == 0) {
        error = errno;
    }
    if (error == 0) {
        return std::nullopt;
    }
    ::unlink(fileName.c_str());
    return errorText(error);
}

} // namespace

std::optional<std::string> writePngFile(const std::uint8_t* pixels, int width, int height,
                                        const std::string& fileName) {
    std::variant<std::vector<std::uint8_t>, std::string> encoded = encodePng(pixels, width, height);
    if (const std::string* failure = std::get_if<std::string>(&encoded)) {
        return *failure;
    }
    return writeWhole(std::get<std::vector<std::uint8_t>>(encoded), fileName);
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
