// The analysis behind trace_report: reads a frame trace (LUMO_TRACE=path) and gathers frame age
// at swap, the frame counts and the time of each stage. Header-only, so that the end-to-end test
// of the trace reads a real program's trace with the very code that reports it.
//
// Trace lines, one event each, times in microseconds of the steady clock:
//   <t> source <device frame> <us> <us>       the device's own stages before its callback
//   <t> arrive <device frame>                 the capture callback begins
//   <t> drop-late <device frame> <waiting>    the latency rule dropped it
//   <t> deliver <device frame> <number>       handed over as frame <number> (1, 2, ...)
//   <t> drop-handover <number>                overtaken in the hand-over, never uploaded
//   <t> upload <number> <cpu us>              its upload ended, after <cpu us> of CPU time
//   <t> pass <number> <gpu us> <name>         GPU time of one pass of its frame (the name
//                                             is the rest of the line)
//   <t> swap <number>                         the swap that shows it returned
// Lines starting with '#' are comments. Lines of different threads may be out of time order.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumo::tracereport {

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Milliseconds of one stage, one value per frame.
struct Stage {
    std::vector<double> values;
    void add(double ms) { values.push_back(ms); }
    double p50() const { return percentile(values, 0.5); }
    double p99() const { return percentile(values, 0.99); }
    double max() const { return percentile(values, 1.0); }
};

struct Summary {
    // Events after the skipped start.
    long long arrived = 0;
    long long droppedLate = 0;
    long long delivered = 0;
    long long droppedHandOver = 0;
    long long shown = 0; // frames delivered after the skipped start whose first swap came
    // Per frame shown (arrival after the skipped start): from the callback's start to the end
    // of the first swap that showed it.
    Stage age;
    // The same from when the frame reached the device (a card driver's timestamp, a stream's
    // packet read), for the frames of a device that records its own stages.
    Stage sourceAge;
    // A device's own stages, where it records them: its source's packet to the frame queued,
    // and queued to the callback.
    Stage deviceQueue;
    Stage deviceDelivery;
    Stage copy;                          // callback start to hand-over (the capture thread's copy)
    Stage wait;                          // hand-over to the upload's start (waiting for the step)
    Stage uploadCpu;                     // the upload call
    Stage afterUpload;                   // the upload's end to the end of the swap
    std::map<std::string, Stage> passes; // GPU time by pass name
    // Lines that are neither comments nor events.
    long long malformed = 0;
    // Device frame numbers seen arriving that did not follow the one before (repeats or
    // steps back).
    long long outOfOrderArrivals = 0;
};

inline Summary analyze(std::istream& in, double skipSeconds) {
    struct Frame {
        double arrive = -1.0;
        double deliver = -1.0;
        double uploadEnd = -1.0;
        double uploadCpu = 0.0;
        double swap = -1.0;
        double beforeArrival = -1.0; // the device's own stages, where it recorded them
        bool counted = false;        // delivered after the skipped start
    };
    Summary summary;
    std::unordered_map<long long, double> arrivalOfDevice;
    std::unordered_map<long long, double> deviceStagesOf; // device frame: its stages' sum
    std::unordered_map<long long, Frame> frames;          // by hand-over number
    std::vector<long long> arrivals; // device frames, in the capture thread's order
    double first = -1.0;

    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        double t = 0.0;
        std::string event;
        if (!(fields >> t >> event)) {
            ++summary.malformed;
            continue;
        }
        if (first < 0.0) {
            first = t;
        }
        const bool counted = t - first >= skipSeconds * 1e6;
        if (event == "source") {
            long long device = 0;
            double toQueue = 0.0, toCallback = 0.0;
            fields >> device >> toQueue >> toCallback;
            deviceStagesOf[device] = toQueue + toCallback;
            if (counted) {
                summary.deviceQueue.add(toQueue / 1000.0);
                summary.deviceDelivery.add(toCallback / 1000.0);
            }
        } else if (event == "arrive") {
            long long device = 0;
            fields >> device;
            arrivalOfDevice[device] = t;
            arrivals.push_back(device);
            summary.arrived += counted;
        } else if (event == "drop-late") {
            summary.droppedLate += counted;
        } else if (event == "deliver") {
            long long device = 0, number = 0;
            fields >> device >> number;
            Frame& frame = frames[number];
            frame.deliver = t;
            frame.counted = counted;
            const auto arrival = arrivalOfDevice.find(device);
            frame.arrive = arrival != arrivalOfDevice.end() ? arrival->second : -1.0;
            const auto stages = deviceStagesOf.find(device);
            frame.beforeArrival = stages != deviceStagesOf.end() ? stages->second : -1.0;
            summary.delivered += counted;
        } else if (event == "drop-handover") {
            summary.droppedHandOver += counted;
        } else if (event == "upload") {
            long long number = 0;
            double cpu = 0.0;
            fields >> number >> cpu;
            frames[number].uploadEnd = t;
            frames[number].uploadCpu = cpu;
        } else if (event == "pass") {
            long long number = 0;
            double gpu = 0.0;
            fields >> number >> gpu;
            std::string name;
            std::getline(fields >> std::ws, name);
            if (counted) {
                summary.passes[name].add(gpu / 1000.0);
            }
        } else if (event == "swap") {
            long long number = 0;
            fields >> number;
            Frame& frame = frames[number];
            if (frame.swap < 0.0) { // the first swap shows it; later ones repeat it
                frame.swap = t;
                summary.shown += frame.counted; // so that shown never exceeds delivered
            }
        } else {
            ++summary.malformed;
        }
        if (fields.fail()) {
            ++summary.malformed;
        }
    }
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        summary.outOfOrderArrivals += arrivals[i] <= arrivals[i - 1] ? 1 : 0;
    }

    for (const auto& [number, frame] : frames) {
        if (frame.swap < 0.0 || frame.arrive < 0.0 || frame.arrive - first < skipSeconds * 1e6) {
            continue;
        }
        summary.age.add((frame.swap - frame.arrive) / 1000.0);
        if (frame.beforeArrival >= 0.0) {
            summary.sourceAge.add((frame.swap - frame.arrive + frame.beforeArrival) / 1000.0);
        }
        summary.copy.add((frame.deliver - frame.arrive) / 1000.0);
        if (frame.uploadEnd >= 0.0) {
            summary.wait.add((frame.uploadEnd - frame.deliver - frame.uploadCpu) / 1000.0);
            summary.uploadCpu.add(frame.uploadCpu / 1000.0);
            summary.afterUpload.add((frame.swap - frame.uploadEnd) / 1000.0);
        }
    }
    return summary;
}

// ---- Sound behind picture ------------------------------------------------------------------
//
// The test signal's flash and its tone burst mark one instant. The sound trace
// (LUMO_SOUND_TRACE, SoundTrace.h) records each burst's onset when the period holding its first
// loud sample is handed to the device, with the device's latency; a window grabber records when
// each flash frame is first seen on the screen. Both are on the steady clock.

// The renderer's streams by their index in the trace: bytes of one sample frame.
inline unsigned soundFrameBytes(unsigned stream) {
    return stream == 1 ? 4 : stream == 2 ? 8 : 24;
}

struct SoundOffsets {
    // Per flash matched with an onset, in ms: the onset plus the device's latency minus the
    // flash's first sight (positive: the sound comes later).
    Stage behind;
    // The level the renderer read before it pushed the burst's packet (after any fill): what
    // the statistics panel shows as the sound's delay. The output's level counts the period
    // the device holds, so it already contains the device's latency.
    Stage expected;
    // behind - expected: what the picture takes from the packet's arrival to the screen, and
    // any error of the level.
    Stage difference;
    // The sound's side alone: when the burst reached the device plus its latency, against the
    // burst's push plus the level before it (the level's error as a prediction of the delay).
    Stage levelError;
    long long onsets = 0;
    long long unmatched = 0; // onsets with no flash seen within 400 ms, or no push found
};

// `flashesShownUs`: when each flash frame was first seen, microseconds of the steady clock.
// Onsets in the first `skipSeconds` of the trace are left out: the first burst comes with the
// start of the stream, which the device begins to consume up to two periods later than the
// level, read before any consumption, can tell.
inline SoundOffsets soundBehindPicture(std::istream& soundTrace,
                                       std::vector<long long> flashesShownUs,
                                       double skipSeconds = 1.0) {
    SoundOffsets result;
    std::sort(flashesShownUs.begin(), flashesShownUs.end());
    struct Push {
        long long us;
        unsigned long long from, to; // stream positions
        long long levelBefore;       // bytes
    };
    std::map<unsigned, std::vector<Push>> pushes;
    struct Onset {
        long long us;
        unsigned stream;
        long long latencyUs;
        unsigned long long position;
    };
    std::vector<Onset> onsets;
    long long base = 0;
    std::string line;
    while (std::getline(soundTrace, line)) {
        std::istringstream fields(line);
        if (line.rfind("# steady-clock ", 0) == 0) {
            std::string hash, word;
            fields >> hash >> word >> base;
            continue;
        }
        long long us = 0, level = 0;
        std::string kind;
        unsigned stream = 0;
        unsigned long long amount = 0, position = 0;
        if (!(fields >> us >> kind >> stream >> amount >> level >> position)) {
            continue;
        }
        if (kind == "sound" || kind == "silence") {
            pushes[stream].push_back({base + us, position - std::min(position, amount), position,
                                      level - static_cast<long long>(amount)});
        } else if (kind == "onset" && us >= static_cast<long long>(skipSeconds * 1e6)) {
            onsets.push_back({base + us, stream, static_cast<long long>(amount), position});
        }
    }
    for (const Onset& onset : onsets) {
        ++result.onsets;
        const std::vector<Push>& list = pushes[onset.stream];
        const auto push = std::find_if(list.begin(), list.end(), [&](const Push& p) {
            return p.from <= onset.position && onset.position < p.to;
        });
        const long long heard = onset.us + onset.latencyUs;
        const auto nearest = std::min_element(
            flashesShownUs.begin(), flashesShownUs.end(), [&](long long a, long long b) {
                return std::llabs(a - heard) < std::llabs(b - heard);
            });
        if (push == list.end() || nearest == flashesShownUs.end() ||
            std::llabs(*nearest - heard) > 400'000) {
            ++result.unmatched;
            continue;
        }
        const double behind = static_cast<double>(heard - *nearest) / 1000.0;
        const double expected =
            static_cast<double>(push->levelBefore) / (soundFrameBytes(onset.stream) * 48.0);
        result.behind.add(behind);
        result.expected.add(expected);
        result.difference.add(behind - expected);
        result.levelError.add(static_cast<double>(heard - push->us) / 1000.0 - expected);
    }
    return result;
}

// Flash lines of the grabber: "<microseconds> flash <frame number>".
inline std::vector<long long> readFlashes(std::istream& in) {
    std::vector<long long> times;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long long us = 0;
        std::string kind;
        if (fields >> us >> kind && kind == "flash") {
            times.push_back(us);
        }
    }
    return times;
}

} // namespace lumo::tracereport
