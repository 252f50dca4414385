// Cost of one delivered capture callback (the latency check plus a listener copying a 1080p
// frame into its own buffer, as the presenter does) against a plain memcpy of the same size.
// Prints the ratio of the two; the goal is at most 1.1.
#include "capture/DeckLinkCapture.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <vector>

namespace {

using namespace lumo;
using namespace lumo::decklink;

// 1920 x 1080 pixels at two bytes each make 4,147,200 bytes, equal to BenchFrame's 3840-byte rows
// times 1080. Both benchmarks copy exactly this much, so their times can be divided.
constexpr std::size_t kFrameBytes = 1920 * 1080 * 2;

class CopyingListener : public FrameListener {
public:
    CopyingListener()
        : buffer(kFrameBytes) {}
    // Copies plane 0 as one block and ignores the row stride, which holds only because
    // BenchFrame's rows are tight and its format is packed into one plane.
    void onFrame(const decklink::FramePlanes& frame) override {
        std::memcpy(buffer.data(), frame.planes[0], kFrameBytes);
    }
    std::vector<unsigned char> buffer;
};

class BenchFrame final : public IDeckLinkVideoInputFrame {
public:
    BenchFrame()
        : bytes(kFrameBytes, 0x80) {}
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The count is constant because the frame lives on the benchmark's stack: Release must not
    // delete it, and the frame has to outlive every delivery.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    long GetWidth() override { return 1920; }
    long GetHeight() override { return 1080; }
    long GetRowBytes() override { return 3840; }
    BMDPixelFormat GetPixelFormat() override { return bmdFormat8BitYUV; }
    BMDFrameFlags GetFlags() override { return bmdFrameFlagDefault; }
    HRESULT GetBytes(void** buffer) override {
        *buffer = bytes.data();
        return S_OK;
    }
    HRESULT GetStreamTime(BMDTimeValue* frameTime, BMDTimeValue* frameDuration,
                          BMDTimeScale) override {
        *frameTime = 0;
        *frameDuration = 1000;
        return S_OK;
    }
    std::vector<unsigned char> bytes;
};

void BM_Memcpy1080p(benchmark::State& state) {
    std::vector<unsigned char> source(kFrameBytes, 0x80);
    std::vector<unsigned char> target(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        // The target is never read, so without this and the clobber after it the compiler could
        // drop the copy and time an empty loop.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void BM_DeliveredCallback1080p(benchmark::State& state) {
    DeviceOptions options;
    options.manualDelivery = true;
    DriverConfig config;
    config.devices.push_back(options);
    installDriverForTests(config);
    {
        // The inner block destroys the capture before removeDriverForTests() runs. The listener is
        // declared after the capture and so dies first, which is why stop() comes before the block
        // ends.
        DeckLinkCapture capture(bmdModeHD1080p5994, true);
        CopyingListener listener;
        BenchFrame frame;
        capture.frameListener() = &listener;
        capture.start();
        for (auto _ : state) {
            capture.VideoInputFrameArrived(&frame, nullptr);
            benchmark::DoNotOptimize(listener.buffer.data());
            benchmark::ClobberMemory();
        }
        capture.stop();
    }
    removeDriverForTests();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

// The reporter needs the repetitions: the library computes a median only for repeated runs, here
// the third of five sorted times.
BENCHMARK(BM_Memcpy1080p)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DeliveredCallback1080p)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.aggregate_name == "median") {
                // The key is the bare function name, without the repetition suffix of the full run
                // name, so main can look it up by the plain name.
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The table goes to standard error; the capture source's log lines on standard output
    // would only cut into it.
    RatioReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double copy = reporter.medians["BM_Memcpy1080p"];
    const double callback = reporter.medians["BM_DeliveredCallback1080p"];
    // The lookups above insert 0 for a benchmark that a command-line filter left out, and then no
    // ratio is printed. Medians of 300,000 ns and 315,000 ns would print 1.050.
    if (copy > 0 && callback > 0) {
        std::fprintf(stderr, "delivered callback / memcpy (median real time): %.3f (goal <= 1.1)\n",
                     callback / copy);
    }
    benchmark::Shutdown();
    return 0;
}
