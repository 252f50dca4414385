// Writes PNG files in the background, so that the frame loop pays only for reading the picture
// back.
//
// One process-wide writer. Jobs go into a queue that one worker thread, started with the first
// job, works through in order; DevIL is used only under one process-wide lock (devilMutex),
// which every user of DevIL in the process takes, the presenter's initialisation included.
// A file that cannot be written is reported, from the worker, as a warning line, and is kept
// for the main thread, which shows it as a console line on a later frame (showFailures). The
// writer is destroyed with the process's static objects: the exit path (std::exit) and a
// normal return first finish every job still queued, so no screenshot asked for is lost.
//
// Names are reserved from the moment a job is queued until its file is written or has failed,
// so that a second screenshot within the same second can be told the first one's name is
// taken although its file does not exist yet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumo {

struct PngJob {
    std::vector<std::uint8_t> pixels; // width * height * 3 bytes, RGB, bottom row first
    int width = 0;
    int height = 0;
    std::string fileName;
};

// Writes the pixels (as in PngJob) as an 8-bit RGB PNG, upright: DevIL encodes it into memory
// under the DevIL lock, then the file is created (never replacing one that exists) and written
// with every write checked. Nothing on success, and then the file holds the whole PNG;
// otherwise why the file was not written (a full disk gives the system's reason, "No space left
// on device"), with the fix where there is one, and no file of this call's is left behind.
// DevIL must have been initialised (PngWriter::initializeDevil).
std::optional<std::string> writePngFile(const std::uint8_t* pixels, int width, int height,
                                        const std::string& fileName);

class PngWriter {
public:
    static PngWriter& instance();

    // The lock around every use of DevIL in the process.
    static std::mutex& devilMutex();
    // ilInit under the lock, once per process however often it is called.
    static void initializeDevil();

    PngWriter();
    // Finishes the queued jobs, then stops the worker.
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // Queues the job; the caller keeps nothing of it and never waits. Main thread.
    void write(PngJob job);

    // Whether the name is reserved by a job not yet finished, or a file of that name exists.
    bool isTaken(const std::string& fileName) const;

    // Adds a console line for every failure reported since the last call. Main thread, once
    // per step; costs one atomic load when there is nothing to show.
    void showFailures();

    // Blocks until every queued job is finished (for tests and the benchmark).
    void waitUntilIdle();

private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable wake_;        // a job was queued, or the writer stops
    std::condition_variable idle_;        // a job was finished
    std::deque<PngJob> queue_;            // guarded by mutex_
    std::multiset<std::string> reserved_; // names of jobs queued or in progress; guarded by mutex_
    std::vector<std::string> failures_;   // texts not yet shown; guarded by mutex_
    // Set by the worker (under mutex_) when it adds a failure, cleared by showFailures.
    std::atomic_bool hasFailures_{false};
    bool stopping_ = false; // guarded by mutex_
    std::thread worker_;    // started by the first write (main thread)
};

} // namespace lumo
