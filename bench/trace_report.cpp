// Turns a frame trace (LUMO_TRACE=path) into figures: frame age at the swap that shows a frame
// (p50, p99, max; and from the device's own arrival where it records it), frames delivered, shown
// and dropped (by the latency rule and by the hand-over), and the time of each stage (the copy on
// the capture thread, the wait for the main thread, the upload, each named pass on the GPU, the
// rest of the step up to the end of the swap). The trace's lines are described in TraceReport.h.
//
//   trace_report TRACE [--skip SECONDS]
//
// --skip leaves out the first seconds of the trace (start-up, warm-up); default 1. The exit
// status is 1 when no frame was shown after them.
#include "TraceReport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using lumo::tracereport::Stage;

void printStage(const char* name, const Stage& stage) {
    if (stage.values.empty()) {
        return;
    }
    std::printf("  %-22s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu)\n", name, stage.p50(),
                stage.p99(), stage.max(), stage.values.size());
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
    const lumo::tracereport::Summary s = lumo::tracereport::analyze(in, skipSeconds);

    std::printf("frames: %lld arrived, %lld dropped by the latency rule, %lld delivered, "
                "%lld overtaken in the hand-over, %lld shown\n",
                s.arrived, s.droppedLate, s.delivered, s.droppedHandOver, s.shown);
    std::printf("frame age at swap: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu frames)\n",
                s.age.p50(), s.age.p99(), s.age.max(), s.age.values.size());
    if (!s.sourceAge.values.empty()) {
        std::printf("from the device's own arrival (a card's timestamp, a packet read): p50 %.3f "
                    "ms, p99 %.3f ms, max %.3f ms\n",
                    s.sourceAge.p50(), s.sourceAge.p99(), s.sourceAge.max());
    }
    std::printf("stages:\n");
    if (!s.deviceQueue.values.empty()) {
        printStage("device: packet to queued", s.deviceQueue);
        printStage("device: queued to callback", s.deviceDelivery);
    }
    printStage("copy (capture thread)", s.copy);
    printStage("wait for the step", s.wait);
    printStage("upload (CPU)", s.uploadCpu);
    printStage("upload end to swap", s.afterUpload);
    for (const auto& [name, stage] : s.passes) {
        printStage(("gpu " + name).c_str(), stage);
    }
    if (s.malformed > 0) {
        std::printf("# %lld lines not understood\n", s.malformed);
    }
    return s.age.values.empty() ? 1 : 0;
}
