/*
 * Keeps the user's screen saver timeout in a small per-display file, so that several running
 * instances can switch the screen saver off and the last to leave switches it back. open() yields
 * a record only after checking the directory and the file; join() then reads or writes the saved
 * value and sets the timeout to 0, and leave() restores it. Two one-byte locks on the file
 * coordinate this: one serialises joining and leaving, the other is shared by the running
 * instances and so serves as their count. Where locking is unavailable, an instance keeps the
 * user's value in memory and acts alone.
 */
#include "platform/system/DisplaySettingsRecord.h"

#include "base/RTAssert.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace lumo::system {
namespace {

// Both are byte offsets used for locking only. The locks are advisory and may lie past the end of
// the file, so neither the record's text nor truncating it disturbs them.
constexpr off_t kJoinLockByte = 0; // held exclusively while an instance joins or leaves
constexpr off_t kRunningByte = 1;  // held shared by every running instance
constexpr std::chrono::milliseconds kWaitNotice{200};
constexpr std::chrono::milliseconds kPollInterval{10};
constexpr const char* kTimeoutKey = "screenSaverTimeout ";

// An open-file lock on one byte: F_WRLCK, F_RDLCK or F_UNLCK. Never waits. It belongs to this
// open file, so two records in one process exclude each other like two processes do, and it
// goes when the file is closed, however the process ends.
bool lockByte(int fd, off_t byte, short type) {
    // Zeroed because open-file locks require l_pid to be 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// POSIX lets a conflicting lock be reported by either code.
bool heldByAnother(int error) {
    return error == EAGAIN || error == EACCES;
}

// After abandoned, join() changes no setting; after unavailable, it goes on without the record.
enum class Wait { locked, abandoned, unavailable };

// Takes the join lock, waiting (without blocking signals' effect) until it is free, `abandon`
// says to stop, or kLockTimeout has passed.
Wait lockForUpdate(int fd, const std::function<bool()>& abandon) {
    const auto start = std::chrono::steady_clock::now();
    bool noticed = false;
    while (!lockByte(fd, kJoinLockByte, F_WRLCK)) {
        if (!heldByAnother(errno) && errno != EINTR) {
            return Wait::unavailable; // the file system has no such locks
        }
        // Asked only after a failed attempt, so a free lock is taken without consulting it. An
        // empty function, as leave() passes, means wait until the timeout.
        if (abandon && abandon()) {
            return Wait::abandoned;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= DisplaySettingsRecord::kLockTimeout) {
            return Wait::unavailable;
        }
        if (waited >= kWaitNotice && !noticed) {
            noticed = true;
            logText("Waiting for another Lumo on this display to finish starting or ending...\n");
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return Wait::locked;
}

std::string modeText(mode_t mode) {
    char text[8];
    // The mask drops the file type bits: 0100644 prints as 0644.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why the open directory or file cannot hold the record, or empty when it can.
std::string fitness(int fd, bool directory) {
    // Examines the descriptor, not the path, so the answer holds for the very object that was
    // opened.
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::strerror(errno);
    }
    if (directory ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
        return directory ? "is not a directory" : "is not a regular file";
    }
    if (status.st_uid != ::geteuid()) {
        return "belongs to another user";
    }
    // Any group or other bit disqualifies: 0700 & 077 is 0, while 0750 & 077 leaves 050.
    if ((status.st_mode & 077) != 0) {
        return "can be reached by other users (mode " + modeText(status.st_mode) + ")";
    }
    if (!directory && status.st_nlink != 1) {
        return "has another hard link";
    }
    return {};
}

std::string openFailure(int error) {
    if (error == ELOOP || error == ENOTDIR) {
        return "is a symbolic link";
    }
    return std::strerror(error);
}

} // namespace

std::string DisplaySettingsRecord::defaultDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/lumo";
    }
    return "/tmp/lumo-" + std::to_string(::geteuid());
}

std::string DisplaySettingsRecord::fileNameFor(std::string_view displayName) {
    // Cuts the screen number, so that all screens of one display share a record. The dot is sought
    // after the last colon, which spares dots in a host name: "a.b:0.1" becomes "a.b:0" and then
    // "display-a.b_0".
    const std::size_t colon = displayName.rfind(':');
    if (colon != std::string_view::npos) {
        const std::size_t dot = displayName.find('.', colon);
        if (dot != std::string_view::npos) {
            displayName = displayName.substr(0, dot);
        }
    }
    std::string name = "display-";
    for (const char c : displayName.substr(0, 100)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-';
        name.push_back(plain ? c : '_');
    }
    return name;
}

std::unique_ptr<DisplaySettingsRecord> DisplaySettingsRecord::open(const std::string& directory,
                                                                   const std::string& fileName,
                                                                   std::string& problem) {
    // A directory that already exists is accepted here and has to pass fitness() below.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = directory + " cannot be made: " + std::strerror(errno);
        return nullptr;
    }
    const int directoryFd =
        ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directoryFd < 0) {
        problem = directory + " " + openFailure(errno);
        return nullptr;
    }
    std::string why = fitness(directoryFd, true);
    if (!why.empty()) {
        problem = directory + " " + why;
        ::close(directoryFd);
        return nullptr;
    }
    // Opened relative to the directory just checked, so a path swapped meanwhile cannot redirect
    // it. Without O_TRUNC, a record left by an earlier run survives. O_CLOEXEC keeps an executed
    // child from holding the locks through an inherited descriptor.
    const int fd = ::openat(directoryFd, fileName.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // Saved now because close() may overwrite errno.
    const int openError = errno;
    ::close(directoryFd);
    const std::string path = directory + "/" + fileName;
    if (fd < 0) {
        problem = path + " " + openFailure(openError);
        return nullptr;
    }
    why = fitness(fd, false);
    if (!why.empty()) {
        problem = path + " " + why;
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<DisplaySettingsRecord>(new DisplaySettingsRecord(fd));
}

DisplaySettingsRecord::DisplaySettingsRecord(int fd)
    : fd_(fd) {}

// Closing drops the locks but restores no setting; that takes a leave() beforehand.
DisplaySettingsRecord::~DisplaySettingsRecord() {
    ::close(fd_);
}

std::optional<unsigned> DisplaySettingsRecord::recordedTimeout() const {
    char text[64] = {};
    // Reads at most 63 bytes, so the zeroed buffer stays terminated for strtoul.
    const ssize_t length = ::pread(fd_, text, sizeof text - 1, 0);
    const std::size_t keyLength = std::strlen(kTimeoutKey);
    if (length <= static_cast<ssize_t>(keyLength) || std::strncmp(text, kTimeoutKey, keyLength)) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text + keyLength, &end, 10);
    // The newline is written last, so requiring it rejects a record cut short, such as
    // "screenSaverTimeout 60" from 600.
    if (errno != 0 || end == text + keyLength || *end != '\n' || value > UINT_MAX) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

void DisplaySettingsRecord::writeRecord(unsigned timeout) {
    const std::string text = kTimeoutKey + std::to_string(timeout) + "\n";
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        warning("Could not write the desktop settings record: " +
                std::string(std::strerror(errno)) + ".");
    }
}

void DisplaySettingsRecord::clearRecord() {
    // An empty file is what recordedTimeout() reads as no record.
    if (::ftruncate(fd_, 0) != 0) {
        warning("Could not clear the desktop settings record: " +
                std::string(std::strerror(errno)) + ".");
    }
}

std::optional<unsigned> DisplaySettingsRecord::join(SystemSettings& settings,
                                                    const std::function<bool()>& abandon) {
    const Wait wait = lockForUpdate(fd_, abandon);
    if (wait == Wait::abandoned) {
        return std::nullopt;
    }
    if (wait == Wait::unavailable) {
        warning("The desktop settings record of this display could not be locked; this Lumo "
                "goes on without it.");
        alone_ = true;
        usersTimeout_ = settings.screenSaverTimeout();
        settings.setScreenSaverTimeout(0);
        return usersTimeout_;
    }
    const unsigned server = settings.screenSaverTimeout();
    const std::optional<unsigned> recorded = recordedTimeout();
    // An exclusive lock is granted only while no other open file holds a share, so this attempt
    // doubles as the test for other instances.
    if (lockByte(fd_, kRunningByte, F_WRLCK)) {
        // Nobody else runs. A record left behind is a crashed run's; its 0 may still be in
        // force, in which case the record knows the user's value.
        usersTimeout_ = server == 0 && recorded ? *recorded : server;
        // Written before the timeout becomes 0, so a crash from here on leaves the user's value on
        // file.
        writeRecord(usersTimeout_);
    } else {
        joinedOthers_ = true;
        // The others have normally set the server to 0 already, so the record takes precedence
        // over it.
        usersTimeout_ = recorded.value_or(server);
    }
    settings.setScreenSaverTimeout(0);
    // Must precede the release of the join lock; otherwise the next instance could take itself for
    // the only one.
    lockByte(fd_, kRunningByte, F_RDLCK); // running (turns an exclusive hold into a share)
    joined_ = true;
    lockByte(fd_, kJoinLockByte, F_UNLCK);
    return usersTimeout_;
}

bool DisplaySettingsRecord::leave(SystemSettings& settings) noexcept {
    if (left_) {
        return false;
    }
    // Set before anything else, so a repeated call returns false and cannot restore twice.
    left_ = true;
    if (alone_) {
        settings.setScreenSaverTimeout(usersTimeout_);
        return true;
    }
    if (!joined_) {
        return false;
    }
    // Should the lock stay out of reach, the running count alone decides.
    const bool locked = lockForUpdate(fd_, {}) == Wait::locked;
    // Tries to turn this instance's own share into an exclusive hold, which fails while another
    // instance still has a share.
    const bool last = lockByte(fd_, kRunningByte, F_WRLCK);
    if (last) {
        settings.setScreenSaverTimeout(recordedTimeout().value_or(usersTimeout_));
        // Cleared only after the restore, so an interruption between the two still leaves the
        // value on file.
        clearRecord();
    }
    lockByte(fd_, kRunningByte, F_UNLCK);
    joined_ = false;
    if (locked) {
        lockByte(fd_, kJoinLockByte, F_UNLCK);
    }
    return last;
}

} // namespace lumo::system
