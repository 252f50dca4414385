/*
 * Keeps timed sound events in a fixed array of slots and copies them to a text file later.
 * Recording claims a slot by raising a counter, fills it and sets its flag; flush prints, under
 * the file mutex, from where it last stopped up to the first slot whose flag is unset. Slots are
 * not reused within a trace, so open has to reset them before it lets recording start.
 */
#include "platform/audio_out/SoundTrace.h"

#include "base/RTAssert.h"

#include <cstdlib>
#include <mutex>

namespace lumo::audio_out {

namespace {

// The trace that is open, flushed once more when the process ends: the program ends through
// std::exit, which runs no destructor of the objects on the main thread's stack.
std::atomic<SoundTrace*> openTrace{nullptr};

void flushAtExit() {
    if (SoundTrace* trace = openTrace.load(std::memory_order_acquire)) {
        trace->flush();
    }
}

} // namespace

SoundTrace::~SoundTrace() {
    close();
}

bool SoundTrace::open(const std::string& path) {
    close();
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        warning("Could not open the sound trace file " + path + "; no trace is written");
        return false;
    }
    // Allocated at the first open and kept for later ones, so that recording finds its room ready.
    if (!slots_) {
        slots_ = std::make_unique<Slot[]>(kCapacity);
    }
    // A flag left set by an earlier trace would make flush print that trace's event again.
    for (std::size_t i = 0; i < kCapacity; ++i) {
        slots_[i].ready.store(false, std::memory_order_relaxed);
    }
    {
        std::lock_guard lock(fileMutex_);
        file_ = file;
        flushed_ = 0;
    }
    used_.store(0, std::memory_order_relaxed);
    start_ = std::chrono::steady_clock::now();
    std::fprintf(file, "# steady-clock %lld\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            start_.time_since_epoch())
                                            .count()));
    // Comes after the slots, counter and start time are set: a thread that sees true here also
    // sees those.
    active_.store(true, std::memory_order_release);
    // The handler is registered once per process and looks up the open trace when it runs, so
    // reopening needs no second registration.
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(flushAtExit); });
    openTrace.store(this, std::memory_order_release);
    return true;
}

void SoundTrace::close() {
    if (!active_.load(std::memory_order_relaxed)) {
        return;
    }
    // A failed exchange overwrites its first argument, hence the local copy; it fails when another
    // trace has been opened since, which then stays registered.
    SoundTrace* self = this;
    openTrace.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    // Must precede the lock below, since flush takes the same non-recursive mutex.
    flush();
    active_.store(false, std::memory_order_release);
    std::lock_guard lock(fileMutex_);
    std::fclose(file_);
    file_ = nullptr;
}

void SoundTrace::record(Kind kind, int stream, std::uint32_t amount, std::int64_t level,
                        std::uint64_t position) {
    if (!active()) {
        return;
    }
    recordAt(std::chrono::steady_clock::now(), kind, stream, amount, level, position);
}

void SoundTrace::recordAt(std::chrono::steady_clock::time_point time, Kind kind, int stream,
                          std::uint32_t amount, std::int64_t level, std::uint64_t position) {
    if (!active()) {
        return;
    }
    // The counter keeps rising once the slots are used up; the check below drops those events.
    const std::size_t index = used_.fetch_add(1, std::memory_order_relaxed);
    if (index >= kCapacity) {
        return;
    }
    Slot& slot = slots_[index];
    slot.nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time - start_).count();
    slot.level = level;
    slot.position = position;
    slot.amount = amount;
    slot.stream = static_cast<std::uint8_t>(stream);
    slot.kind = kind;
    slot.ready.store(true, std::memory_order_release);
}

void SoundTrace::flush() {
    std::lock_guard lock(fileMutex_);
    if (file_ == nullptr) {
        return;
    }
    // Up to the first slot that is claimed but not yet written; the rest comes next time.
    for (; flushed_ < kCapacity && slots_[flushed_].ready.load(std::memory_order_acquire);
         ++flushed_) {
        const Slot& e = slots_[flushed_];
        const char* kind = e.kind == Kind::sound     ? "sound"
                           : e.kind == Kind::silence ? "silence"
                           : e.kind == Kind::onset   ? "onset"
                                                     : "period";
        // Whole microseconds, the rest cut off: 1,234,567 ns prints as 1234.
        std::fprintf(file_, "%lld %s %u %u %lld %llu\n",
                     static_cast<long long>(e.nanoseconds / 1000), kind,
                     static_cast<unsigned>(e.stream), static_cast<unsigned>(e.amount),
                     static_cast<long long>(e.level), static_cast<unsigned long long>(e.position));
    }
    std::fflush(file_);
}

} // namespace lumo::audio_out
