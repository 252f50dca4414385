// Turns a frame trace (LUMO_TRACE=path) into figures: frame age at the swap that shows a frame
// (p50, p99, max), frames delivered, shown and dropped (by the latency rule and by the
// hand-over), and the time of each stage (the copy on the capture thread, the wait for the main
// thread, the upload, each named pass on the GPU, the rest of the step up to the end of the
// swap).
//
//   trace_report TRACE [--skip SECONDS]
//
// --skip leaves out the first seconds of the trace (start-up, warm-up); default 1.
//
// Trace lines, one event each, times in microseconds of the steady clock:
//   <t> arrive <device frame>                 the capture callback begins
//   <t> drop-late <device frame> <waiting>    the latency rule dropped it
//   <t> deliver <device frame> <number>       handed over as frame <number> (1, 2, ...)
//   <t> drop-handover <number>                overtaken in the hand-over, never uploaded
//   <t> upload <number> <cpu us>              its upload ended, after <cpu us> of CPU time
//   <t> pass <number> <gpu us> <name>         GPU time of one pass of its frame (the name
//                                             is the rest of the line)
//   <t> swap <number>                         the swap that shows it returned
// Lines starting with '#' are comments.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Frame {
    double arrive = -1.0;
    double deliver = -1.0;
    double uploadEnd = -1.0;
    double uploadCpu = 0.0;
    double swap = -1.0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct Stage {
    std::vector<double> values; // milliseconds
    void add(double ms) { values.push_back(ms); }
};

void printStage(const char* name, const Stage& stage) {
    if (stage.values.empty()) {
        return;
    }
    std::printf("  %-22s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu)\n", name,
                percentile(stage.values, 0.5), percentile(stage.values, 0.99),
                percentile(stage.values, 1.0), stage.values.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: trace_report TRACE [--skip SECONDS]\n");
        return 2;
    }
    double skipSeconds = 1.0;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--skip") {
            skipSeconds = std::atof(argv[i + 1]);
        }
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "trace_report: cannot read %s\n", argv[1]);
        return 1;
    }

    std::unordered_map<long long, long long> numberOfDevice; // device frame -> hand-over number
    std::unordered_map<long long, double> arrivalOfDevice;
    std::unordered_map<long long, Frame> frames; // by hand-over number
    std::map<std::string, Stage> passes;
    long long arrived = 0, droppedLate = 0, droppedHandOver = 0, delivered = 0, shown = 0;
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
            continue;
        }
        if (first < 0.0) {
            first = t;
        }
        const bool counted = t - first >= skipSeconds * 1e6;
        if (event == "arrive") {
            long long device = 0;
            fields >> device;
            arrivalOfDevice[device] = t;
            arrived += counted;
        } else if (event == "drop-late") {
            droppedLate += counted;
        } else if (event == "deliver") {
            long long device = 0, number = 0;
            fields >> device >> number;
            numberOfDevice[device] = number;
            Frame& frame = frames[number];
            frame.deliver = t;
            const auto arrival = arrivalOfDevice.find(device);
            frame.arrive = arrival != arrivalOfDevice.end() ? arrival->second : -1.0;
            delivered += counted;
        } else if (event == "drop-handover") {
            droppedHandOver += counted;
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
                passes[name].add(gpu / 1000.0);
            }
        } else if (event == "swap") {
            long long number = 0;
            fields >> number;
            frames[number].swap = t;
            shown += counted;
        }
    }

    Stage age, copy, wait, upload, uploadCpu, afterUpload;
    for (const auto& [number, frame] : frames) {
        if (frame.swap < 0.0 || frame.arrive < 0.0 || frame.arrive - first < skipSeconds * 1e6) {
            continue;
        }
        age.add((frame.swap - frame.arrive) / 1000.0);
        copy.add((frame.deliver - frame.arrive) / 1000.0);
        if (frame.uploadEnd >= 0.0) {
            wait.add((frame.uploadEnd - frame.deliver - frame.uploadCpu) / 1000.0);
            uploadCpu.add(frame.uploadCpu / 1000.0);
            afterUpload.add((frame.swap - frame.uploadEnd) / 1000.0);
        }
    }

    std::printf("frames: %lld arrived, %lld dropped by the latency rule, %lld delivered, "
                "%lld overtaken in the hand-over, %lld shown\n",
                arrived, droppedLate, delivered, droppedHandOver, shown);
    std::printf("frame age at swap: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu frames)\n",
                percentile(age.values, 0.5), percentile(age.values, 0.99),
                percentile(age.values, 1.0), age.values.size());
    std::printf("stages:\n");
    printStage("copy (capture thread)", copy);
    printStage("wait for the step", wait);
    printStage("upload (CPU)", uploadCpu);
    printStage("upload end to swap", afterUpload);
    for (const auto& [name, stage] : passes) {
        printStage(("gpu " + name).c_str(), stage);
    }
    return age.values.empty() ? 1 : 0;
}
