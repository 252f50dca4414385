/*
 * Records timed events from several threads and writes them to a file as text lines. recordEnabled
 * puts an event into the calling thread's ring; a writer thread calls drain about every 20 ms to
 * print what the rings hold. The head and tail counters pass records across without a lock, and
 * the mutex guards just the stop flag. start publishes the Trace before it sets the enabled flag;
 * stop withdraws both, joins the writer and drains once more before closing the file. Lines come
 * out ring by ring, so they are not in time order across threads.
 */
#include "base/FrameTrace.h"

#include "base/RTAssert.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo::trace {
namespace detail {
std::atomic<bool> gEnabled{false};
} // namespace detail

namespace {

// What a and b hold depends on the event; writeRecord has to read them as the recording site
// packed them. Only the pointer of name is kept, not its text.
struct Record {
    std::int64_t nanoseconds; // steady clock
    std::uint64_t a;
    std::uint64_t b;
    const char* name;
    Event event;
};

constexpr std::size_t kRingCapacity = 1 << 14; // events per recording thread
constexpr int kRings = 8;                      // recording threads

// One writer (its thread), one reader (the trace writer).
struct Ring {
    // Allocated in full when the trace is made, so that recording never has to allocate.
    std::vector<Record> records = std::vector<Record>(kRingCapacity);
    // head and tail count events since the start and are reduced to a slot only on access. Their
    // difference is the number of records waiting, and equal values mean an empty ring.
    std::atomic<std::uint64_t> head{0}; // written by the recording thread (release)
    std::atomic<std::uint64_t> tail{0}; // written by the trace writer (release)
    std::atomic<std::uint64_t> dropped{0};
};

struct Trace {
    std::array<Ring, kRings> rings;
    // Rings are handed out in order and never given back, so a thread that has ended still uses
    // one up. The count may pass kRings.
    std::atomic<int> ringsTaken{0};
    std::FILE* file = nullptr;
    std::thread writer;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false; // under mutex
};

// Made by start() and published before the flag is set; kept to the end of the process, since a
// recording thread may still hold one of its rings when stop() returns.
std::atomic<Trace*> gTrace{nullptr};
// The trace this thread's ring belongs to, and the ring. Recording thread only.
thread_local Trace* tTrace = nullptr;
// Null while tTrace is set means that this thread came too late for a ring.
thread_local Ring* tRing = nullptr;
thread_local std::uint64_t tDeviceFrame = 0;

const char* eventName(Event event) {
    switch (event) {
    case Event::Source:
        return "source";
    case Event::Arrive:
        return "arrive";
    case Event::DropLate:
        return "drop-late";
    case Event::Deliver:
        return "deliver";
    case Event::DropHandOver:
        return "drop-handover";
    case Event::Upload:
        return "upload";
    case Event::Pass:
        return "pass";
    case Event::Swap:
        return "swap";
    }
    return "?";
}

void writeRecord(std::FILE* file, const Record& r) {
    const double us = static_cast<double>(r.nanoseconds) / 1000.0;
    switch (r.event) {
    case Event::Source:
        // The upper 32 bits of b are the first duration and the lower 32 the second: 2,500,000 and
        // 400,000 ns print as 2500.000 and 400.000.
        std::fprintf(file, "%.1f %s %llu %.3f %.3f\n", us, eventName(r.event),
                     static_cast<unsigned long long>(r.a), static_cast<double>(r.b >> 32) / 1000.0,
                     static_cast<double>(r.b & 0xFFFFFFFFu) / 1000.0);
        break;
    case Event::DropLate:
    case Event::Deliver:
        std::fprintf(file, "%.1f %s %llu %llu\n", us, eventName(r.event),
                     static_cast<unsigned long long>(r.a), static_cast<unsigned long long>(r.b));
        break;
    case Event::Upload:
        std::fprintf(file, "%.1f %s %llu %.3f\n", us, eventName(r.event),
                     static_cast<unsigned long long>(r.a), static_cast<double>(r.b) / 1000.0);
        break;
    case Event::Pass:
        std::fprintf(file, "%.1f %s %llu %.3f %s\n", us, eventName(r.event),
                     static_cast<unsigned long long>(r.a), static_cast<double>(r.b) / 1000.0,
                     r.name != nullptr ? r.name : "?");
        break;
    // Arrive, DropHandOver and Swap carry nothing but the number in a.
    default:
        std::fprintf(file, "%.1f %s %llu\n", us, eventName(r.event),
                     static_cast<unsigned long long>(r.a));
        break;
    }
}

void drain(Trace& trace) {
    for (Ring& ring : trace.rings) {
        // The acquire pairs with the release store in recordEnabled, so the records below head are
        // complete. Reading head once keeps the loop finite while its thread goes on recording.
        const std::uint64_t head = ring.head.load(std::memory_order_acquire);
        std::uint64_t tail = ring.tail.load(std::memory_order_relaxed);
        for (; tail != head; ++tail) {
            writeRecord(trace.file, ring.records[tail % kRingCapacity]);
        }
        // Stored after the records are printed: from here on the recording thread may overwrite
        // their slots.
        ring.tail.store(tail, std::memory_order_release);
        // Reading and zeroing in one step reports each dropped event once, even if more are
        // dropped meanwhile.
        if (const std::uint64_t dropped = ring.dropped.exchange(0, std::memory_order_relaxed)) {
            std::fprintf(trace.file, "# %llu events dropped: the trace writer fell behind\n",
                         static_cast<unsigned long long>(dropped));
        }
    }
    std::fflush(trace.file);
}

void writerLoop(Trace* trace) {
    std::unique_lock lock(trace->mutex);
    while (!trace->stopping) {
        trace->wake.wait_for(lock, std::chrono::milliseconds(20));
        // The file is written without the lock, so stop can set its flag during a drain; the loop
        // sees it after locking again. An early wake-up merely drains sooner.
        lock.unlock();
        drain(*trace);
        lock.lock();
    }
}

} // namespace

std::int64_t detail::nowNanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void detail::recordEnabled(Event event, std::uint64_t a, std::uint64_t b,
                           const char* name) noexcept {
    // Null when stop has withdrawn the trace after the caller saw the flag on. The acquire is
    // needed because the flag is read relaxed and does not by itself make the Trace's contents
    // visible.
    Trace* trace = gTrace.load(std::memory_order_acquire);
    if (trace == nullptr) {
        return;
    }
    // True on a thread's first event in this trace, including after a stop and a new start. Old
    // traces are never freed, so a new one cannot have the same address.
    if (tTrace != trace) {
        tTrace = trace;
        const int index = trace->ringsTaken.fetch_add(1, std::memory_order_relaxed);
        tRing = index < kRings ? &trace->rings[static_cast<std::size_t>(index)] : nullptr;
    }
    if (tRing == nullptr) {
        return; // more recording threads than rings: this one is not traced
    }
    Ring& ring = *tRing;
    const std::uint64_t head = ring.head.load(std::memory_order_relaxed);
    // Full at 16,384 waiting records. The new event is the one dropped, since overwriting an old
    // one could collide with the writer reading it.
    if (head - ring.tail.load(std::memory_order_acquire) >= kRingCapacity) {
        ring.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ring.records[head % kRingCapacity] = Record{nowNanoseconds(), a, b, name, event};
    // Must follow the write of the record: this store is what lets the writer read the slot.
    ring.head.store(head + 1, std::memory_order_release);
}

bool start(const std::string& path) {
    // A trace already running keeps its own file; the new path is ignored.
    if (enabled()) {
        return true;
    }
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        warning("Could not open the trace file " + path + "; no frame trace is written.");
        return false;
    }
    std::fputs("# lumo frame trace: microseconds of the steady clock\n", file);
    Trace* trace = new Trace();
    trace->file = file;
    // The writer gets the trace as an argument and uses its file, so the file has to be set first.
    trace->writer = std::thread(writerLoop, trace);
    gTrace.store(trace, std::memory_order_release);
    detail::gEnabled.store(true, std::memory_order_release);
    return true;
}

bool startFromEnvironment() {
    const char* path = std::getenv("LUMO_TRACE");
    if (path == nullptr || *path == '\0') {
        return false;
    }
    return start(path);
}

void stop() {
    // The exchange lets one call take the trace; a repeated stop finds null and returns.
    Trace* trace = gTrace.exchange(nullptr, std::memory_order_acq_rel);
    if (trace == nullptr) {
        return;
    }
    detail::gEnabled.store(false, std::memory_order_release);
    {
        // Under the mutex, the flag cannot change between the writer's test of it and its wait, so
        // the wake-up is not missed.
        std::lock_guard lock(trace->mutex);
        trace->stopping = true;
    }
    trace->wake.notify_one();
    trace->writer.join();
    // Picks up events recorded after the writer's last pass. It has to follow the join, since a
    // ring allows one reader at a time.
    drain(*trace);
    std::fclose(trace->file);
    trace->file = nullptr;
    // Not deleted: a thread that passed the flag just before it went off may still write into
    // its ring (its event is then lost, not written into freed memory).
}

void setCurrentDeviceFrame(std::uint64_t frame) noexcept {
    // Kept per thread, so a thread that never set a number reads 0.
    tDeviceFrame = frame;
}

std::uint64_t currentDeviceFrame() noexcept {
    return tDeviceFrame;
}

} // namespace lumo::trace
