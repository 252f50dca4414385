/*
 * Times named stretches of GPU work with elapsed-time queries, using a ring of frame slots so that
 * results are read after the GPU has produced them. begin and end append runs to the current slot;
 * beginFrame closes that slot, feeds finished ones through collect into the per-pass sample rings,
 * then moves on to the next slot. The reporting methods read just those rings, so a frame shows up
 * in them after a later beginFrame has collected it.
 */
#include "video/GLPassTimer.h"

#include "base/FrameTrace.h"
#include "base/stuff.h"

#include <cstring>

namespace lumo {

GLPassTimer::GLPassTimer() {
    // Both early returns come before any query is made, so the query names stay 0, the destructor
    // skips them, and begin and beginFrame do nothing.
    if (!GLEW_ARB_timer_query) {
        return;
    }
    GLint bits = 0;
    glGetQueryiv(GL_TIME_ELAPSED, GL_QUERY_COUNTER_BITS, &bits);
    if (bits == 0) {
        return;
    }
    for (Slot& slot : slots_) {
        for (Run& run : slot.runs) {
            glGenQueries(1, &run.query);
        }
    }
    available_ = true;
}

GLPassTimer::~GLPassTimer() {
    for (Slot& slot : slots_) {
        for (Run& run : slot.runs) {
            if (run.query != 0) {
                glDeleteQueries(1, &run.query);
            }
        }
    }
}

int GLPassTimer::passIndex(const char* name) {
    for (int i = 0; i < passCount_; ++i) {
        // The pointer test is a shortcut; equal literals may have different addresses, so the text
        // decides.
        if (passes_[static_cast<std::size_t>(i)].name == name ||
            std::strcmp(passes_[static_cast<std::size_t>(i)].name, name) == 0) {
            return i;
        }
    }
    // The search comes first, so names already in a full table still resolve.
    if (passCount_ == kMaxPasses) {
        return -1;
    }
    passes_[static_cast<std::size_t>(passCount_)].name = name;
    return passCount_++;
}

bool GLPassTimer::collect(Slot& slot) {
    // All or nothing: every query is checked before any is read, so a false return leaves the slot
    // and the pass sums untouched for a later try, and the reads below do not block.
    for (int i = 0; i < slot.used; ++i) {
        GLint available = 0;
        glGetQueryObjectiv(slot.runs[static_cast<std::size_t>(i)].query, GL_QUERY_RESULT_AVAILABLE,
                           &available);
        if (available == 0) {
            return false;
        }
    }
    for (int i = 0; i < slot.used; ++i) {
        Run& run = slot.runs[static_cast<std::size_t>(i)];
        GLuint64 nanoseconds = 0;
        glGetQueryObjectui64v(run.query, GL_QUERY_RESULT, &nanoseconds);
        Pass& pass = passes_[static_cast<std::size_t>(run.pass)];
        // Nanoseconds to milliseconds, summed over runs: 1,500,000 and 1,000,000 give 2.5.
        pass.frameSum += static_cast<double>(nanoseconds) * 1e-6;
        pass.inFrame = true;
        run.pass = -1;
    }
    for (int i = 0; i < passCount_; ++i) {
        Pass& pass = passes_[static_cast<std::size_t>(i)];
        if (pass.inFrame) {
            // The trace takes whole nanoseconds, so the sum is scaled back and rounded: 2.5 ms
            // becomes 2500000.
            trace::record(trace::Event::Pass, slot.frameNumber,
                          static_cast<std::uint64_t>(pass.frameSum * 1e6 + 0.5), pass.name);
            pass.recent[static_cast<std::size_t>(pass.next)] = pass.frameSum;
            pass.next = (pass.next + 1) % kAverageFrames;
            ++pass.measured;
            pass.frameSum = 0.0;
            pass.inFrame = false;
        }
    }
    slot.used = 0;
    slot.pending = false;
    return true;
}

void GLPassTimer::beginFrame(std::uint64_t frameNumber) {
    if (!available_) {
        return;
    }
    // A run left open is ended here, because openRun_ indexes the current slot and would block
    // every begin of the new frame.
    if (openRun_ >= 0) {
        end();
    }
    // A frame without runs is not pending, so it is neither collected nor counted as dropped.
    slots_[static_cast<std::size_t>(current_)].pending =
        slots_[static_cast<std::size_t>(current_)].used > 0;
    // Oldest first, so that samples enter each pass's ring in frame order.
    for (int age = 1; age <= kFramesInFlight; ++age) {
        // With current_ at 2 the order is 3, 0, 1, 2: the slot about to be reused comes first, the
        // frame just closed last.
        Slot& slot = slots_[static_cast<std::size_t>((current_ + age) % kFramesInFlight)];
        if (slot.pending && !collect(slot)) {
            break; // later frames cannot have finished before this one
        }
    }
    current_ = (current_ + 1) % kFramesInFlight;
    Slot& next = slots_[static_cast<std::size_t>(current_)];
    if (next.pending) {
        // Still running after kFramesInFlight frames: dropped rather than waited for.
        for (int i = 0; i < next.used; ++i) {
            next.runs[static_cast<std::size_t>(i)].pass = -1;
        }
        next.used = 0;
        next.pending = false;
        ++droppedFrames_;
    }
    next.frameNumber = frameNumber;
}

void GLPassTimer::begin(const char* name) {
    // An inner begin is ignored, since GL allows one active elapsed-time query at a time; the next
    // end closes the outer run.
    if (!available_ || openRun_ >= 0) {
        return;
    }
    Slot& slot = slots_[static_cast<std::size_t>(current_)];
    // Tested before passIndex, so a run that cannot be measured does not use up a name entry.
    if (slot.used == kMaxRunsPerFrame) {
        return;
    }
    const int pass = passIndex(name);
    if (pass < 0) {
        return;
    }
    Run& run = slot.runs[static_cast<std::size_t>(slot.used)];
    run.pass = pass;
    openRun_ = slot.used++;
    glBeginQuery(GL_TIME_ELAPSED, run.query);
}

void GLPassTimer::end() {
    // Makes end harmless after a begin that measured nothing.
    if (openRun_ < 0) {
        return;
    }
    glEndQuery(GL_TIME_ELAPSED);
    openRun_ = -1;
}

const GLPassTimer::Pass* GLPassTimer::find(std::string_view name) const {
    for (int i = 0; i < passCount_; ++i) {
        if (name == passes_[static_cast<std::size_t>(i)].name) {
            return &passes_[static_cast<std::size_t>(i)];
        }
    }
    return nullptr;
}

std::optional<double> GLPassTimer::averageMilliseconds(std::string_view name) const {
    const Pass* pass = find(name);
    // begin registers a name before any result exists, so a known pass can still have no samples;
    // this also keeps the division below from being by zero.
    if (pass == nullptr || pass->measured == 0) {
        return std::nullopt;
    }
    // The ring fills from index 0: after 3 frames entries 0 to 2 count, after 61 all 60 do, entry
    // 0 holding the newest. Order does not matter to a mean.
    const std::uint64_t samples =
        pass->measured < kAverageFrames ? pass->measured : std::uint64_t{kAverageFrames};
    double sum = 0.0;
    for (std::uint64_t i = 0; i < samples; ++i) {
        sum += pass->recent[static_cast<std::size_t>(i)];
    }
    return sum / static_cast<double>(samples);
}

std::uint64_t GLPassTimer::measuredFrames(std::string_view name) const {
    const Pass* pass = find(name);
    return pass == nullptr ? 0 : pass->measured;
}

std::string GLPassTimer::summary() const {
    std::string text;
    for (int i = 0; i < passCount_; ++i) {
        const Pass& pass = passes_[static_cast<std::size_t>(i)];
        if (const std::optional<double> ms = averageMilliseconds(pass.name)) {
            // Tests the text rather than the index, so skipped unmeasured passes leave no stray
            // separator.
            if (!text.empty()) {
                text.append(", ");
            }
            text.append(formatString("%s %.3f ms", pass.name, *ms));
        }
    }
    return text;
}

} // namespace lumo
