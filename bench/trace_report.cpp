// Turns a frame trace (LUMO_TRACE=path) into figures: frame age at the swap that shows a frame
// (p50, p99, max; and from the device's own arrival where it records it), frames delivered, shown
// and dropped (by the latency rule and by the hand-over), and the time of each stage (the copy on
// the capture thread, the wait for the main thread, the upload, each named pass on the GPU, the
// rest of the step up to the end of the swap). The trace's lines are described in TraceReport.h.
//
//   trace_report TRACE [--skip SECONDS]
//   trace_report --sound SOUND_TRACE FLASHES
//
// The second form reports the sound's delay behind the picture: the test signal's bursts in a
// sound trace (LUMO_SOUND_TRACE) against the times the flashes were first seen (FLASHES, lines
// "<microseconds> flash <frame>", as glass_to_glass --sound-offset writes them), p50 and p99,
// with the delay the renderer's level predicts and the difference. Onsets in the trace's first
// second (the stream's start) are left out.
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

int soundReport(const char* soundPath, const char* flashesPath) {
    std::ifstream sound(soundPath);
    std::ifstream flashes(flashesPath);
    if (!sound || !flashes) {
        std::fprintf(stderr, "trace_report: cannot read %s or %s\n", soundPath, flashesPath);
        return 1;
    }
    const lumo::tracereport::SoundOffsets o =
        lumo::tracereport::soundBehindPicture(sound, lumo::tracereport::readFlashes(flashes));
    std::printf("sound behind picture: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu flashes; %lld "
                "onsets not matched)\n",
                o.behind.p50(), o.behind.p99(), o.behind.max(), o.behind.values.size(),
                o.unmatched);
    std::printf("renderer's level (with the device's period): p50 %.2f ms, p99 %.2f ms\n",
                o.expected.p50(), o.expected.p99());
    std::printf("difference (the picture's own way to the screen): p50 %+.2f ms, p1 %+.2f ms, p99 "
                "%+.2f ms\n",
                o.difference.p50(), lumo::tracereport::percentile(o.difference.values, 0.01),
                o.difference.p99());
    std::printf("sound reaching the device against its push plus the level: p50 %+.2f ms, p1 "
                "%+.2f ms, p99 %+.2f ms\n",
                o.levelError.p50(), lumo::tracereport::percentile(o.levelError.values, 0.01),
                o.levelError.p99());
    return o.behind.values.empty() ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--sound") {
        return soundReport(argv[2], argv[3]);
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: trace_report TRACE [--skip SECONDS]\n"
                             "       trace_report --sound SOUND_TRACE FLASHES\n");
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
