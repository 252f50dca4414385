/*
 * Runs the capture source against a scripted test-signal driver and checks three things: what it
 * writes, which driver calls it makes, and what it passes to its listeners. The usual path is to
 * build device options, install the driver, construct the capture, then call deliverFrame by hand,
 * so that frames and audio travel through the capture to the listeners and can be counted as soon
 * as the call returns. The driver has to be installed before the capture is constructed, and it is
 * declared first so that it outlives the capture. A call log shared between test and device
 * records the order of calls, including the releases made during destruction. Failures are checked
 * as written reports and as exceptions, and the last tests cover the mode table and the news about
 * the source.
 */
#include "base/RTAssert.h"
#include "capture/CaptureModes.h"
#include "capture/DeckLinkCapture.h"
#include "fixtures/CaptureFixtures.h"
#include "fixtures/CapturedOutput.h"
#include "fixtures/ScratchDir.h"
#include "platform/decklink/SourceStatusBoard.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"

#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace lumo {
namespace {

using namespace decklink;
using lumo::test::CountingListener;
using lumo::test::InstalledDriver;
using lumo::test::oneDevice;
using lumo::test::ScratchDir;
using lumo::test::slurp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// 1280 x 720 pixels at two bytes a pixel in 8 bit YUV, which makes 1,843,200 bytes.
// CountingListener is given this as the size of a frame.
constexpr std::size_t kFrameBytes720p = 1280 * 720 * 2;

// A device with a call log, delivering only when the test says so.
struct ManualDevice {
    // Held by shared_ptr because the options carry a second reference. The test can therefore
    // still read the calls made while the capture was being destroyed.
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    // Null until the driver reports the input it created, which happens while the capture is
    // constructed. The pointer owns nothing, so use it only while the capture is alive.
    TestSignalInput* input = nullptr;

    // The creation hook keeps a pointer to this object, so the ManualDevice must stay where it is,
    // neither moved nor destroyed, until the input has been created.
    DeviceOptions options() {
        DeviceOptions o;
        o.manualDelivery = true;
        o.callLog = log;
        o.onInputCreated = [this](TestSignalInput& created) { input = &created; };
        return o;
    }
};

// Standard output written while fn runs.
using lumo::test::stdoutOf;

// The last n calls of a log.
std::vector<std::string> tail(const CallLog& log, std::size_t n) {
    // Works on a copy of the entries, so the log itself keeps its full history for later checks.
    std::vector<std::string> all = log.entries();
    if (all.size() > n) {
        // With 8 entries and n = 3 the first 5 are erased. A log shorter than n comes back whole,
        // so comparing it with n expected calls fails instead of reading out of range.
        all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
    }
    return all;
}

// Makes one construction step fail per case, in the order the constructor takes them. The expected
// tail starts with the failing call itself, which is logged although it fails, and goes on with
// the releases in reverse order of acquisition. A step that fails before the input interface was
// obtained expects no Release(input).
TEST(CaptureConstruction, EveryFailedStepReportsReleasesInOrderAndFails) {
    struct Case {
        const char* name;
        bool driverPresent;
        bool withDevice;
        DeviceCall failingCall;
        // Empty leaves the device's own answer in place. A value replaces it for whatever mode is
        // asked, which is how "mode refused" gets a query that succeeds with a negative answer.
        std::optional<BMDDisplayModeSupport> support;
        // The text of the failing condition as it appears in the report, so rewording that
        // condition in the capture source means changing it here as well.
        const char* checkText;
        const char* message;
        std::vector<std::string> releases; // the last calls the device sees
    };
    // The first two cases fail before a device is in hand, so they list no releases and the
    // comparison of the log's tail is skipped for them.
    const std::vector<Case> cases = {
        {"no driver",
         false,
         true,
         DeviceCall::None,
         {},
         "pDeckLinkIterator != NULL",
         "Failed to create DeckLinkIterator instance.\nTry updating your Blackmagic software.",
         {}},
        {"no device",
         true,
         false,
         DeviceCall::None,
         {},
         "(pDeckLinkIterator->Next(&pDeckLink) == S_OK) && (pDeckLink != NULL)",
         "Failed to get DeckLink instance.",
         {}},
        {"model name",
         true,
         true,
         DeviceCall::GetModelName,
         {},
         "pDeckLink->GetModelName(&modelName) == S_OK",
         "Failed to get model name.",
         {"GetModelName", "Release(device)", "Release(iterator)"}},
        {"input interface",
         true,
         true,
         DeviceCall::QueryInputInterface,
         {},
         "(pDeckLink->QueryInterface(IID_IDeckLinkInput, (void**)&pDeckLinkInput) == S_OK) && "
         "(pDeckLinkInput != NULL)",
         "Failed to get DeckLink video input interface.",
         {"QueryInterface(IID_IDeckLinkInput)", "Release(device)", "Release(iterator)"}},
        {"support query",
         true,
         true,
         DeviceCall::DoesSupportVideoMode,
         {},
         "pDeckLinkInput->DoesSupportVideoMode(mode, bmdFormat8BitYUV, bmdVideoInputFlagDefault, "
         "&support, NULL) == S_OK",
         "Failed querying display mode support.",
         {"DoesSupportVideoMode", "Release(input)", "Release(device)", "Release(iterator)"}},
        {"mode refused",
         true,
         true,
         DeviceCall::None,
         bmdDisplayModeNotSupported,
         "support != bmdDisplayModeNotSupported",
         "Requested display mode not supported.",
         {"DoesSupportVideoMode", "Release(input)", "Release(device)", "Release(iterator)"}},
        {"video input",
         true,
         true,
         DeviceCall::EnableVideoInput,
         {},
         "pDeckLinkInput->EnableVideoInput(mode, bmdFormat8BitYUV, bmdVideoInputFlagDefault) == "
         "S_OK",
         "Failed to enable video input.",
         {"EnableVideoInput", "Release(input)", "Release(device)", "Release(iterator)"}},
        {"audio input",
         true,
         true,
         DeviceCall::EnableAudioInput,
         {},
         "pDeckLinkInput->EnableAudioInput(bmdAudioSampleRate48kHz, "
         "bmdAudioSampleType16bitInteger, 2) == S_OK",
         "Failed to enable audio input.",
         {"EnableAudioInput", "Release(input)", "Release(device)", "Release(iterator)"}},
        {"callback",
         true,
         true,
         DeviceCall::SetCallback,
         {},
         "pDeckLinkInput->SetCallback(this) == S_OK",
         "Failed to register capturing callback function.",
         {"SetCallback", "Release(input)", "Release(device)", "Release(iterator)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        auto log = std::make_shared<CallLog>();
        DriverConfig config;
        config.present = c.driverPresent;
        // Without a device the driver is present but its list is empty, and the log is handed to
        // nobody, so it stays empty.
        if (c.withDevice) {
            DeviceOptions options;
            options.manualDelivery = true;
            options.callLog = log;
            options.failingCall = c.failingCall;
            if (c.support) {
                // Copies the value into the closure, because the hook is called later, during
                // construction, and should not depend on the loop's case.
                options.support = [s = *c.support](BMDDisplayMode) { return s; };
            }
            config.devices.push_back(options);
        }
        InstalledDriver driver(config);

        ::testing::internal::CaptureStderr();
        // A constructor that throws gets no destructor call for its object, so the releases
        // checked below have to come from clean-up during construction itself.
        try {
            DeckLinkCapture capture(bmdModeHD720p5994, false);
            ADD_FAILURE() << "construction succeeded";
        } catch (const std::runtime_error& e) {
            // The caller gets a plain runtime_error with a fixed text, while the details go to the
            // report. The cast shows that the assertion's own exception type does not leave the
            // constructor.
            EXPECT_STREQ(e.what(), "Error during DeckLinkCapture initialization.");
            EXPECT_EQ(dynamic_cast<const RTAssertException*>(&e), nullptr);
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string report = slurp("error.log");
        // The same report goes to standard error and to error.log, byte for byte.
        EXPECT_EQ(err, report);
        // The comparison stops before the line number, so moving code in the capture source does
        // not break the test.
        const std::string head = "Runtime assertion failed in Capture on line ";
        ASSERT_EQ(report.compare(0, head.size(), head), 0) << report;
        EXPECT_THAT(report, HasSubstr(std::string("\n# Check: ") + c.checkText +
                                      "\n# Message: " + c.message + "\n"));
        // The message must be the end of the report, which rules out a second report written after
        // the first during clean-up.
        EXPECT_TRUE(report.ends_with(std::string("# Message: ") + c.message + "\n"));
        if (!c.releases.empty()) {
            EXPECT_EQ(tail(*log, c.releases.size()), c.releases);
        }
        // Everything obtained was given back: nothing is released twice or forgotten.
        const auto entries = log->entries();
        // This count catches a double release. A forgotten one is caught by the tail comparison
        // above, since a step that never obtained an object rightly shows a count of 0.
        for (const char* what : {"Release(input)", "Release(device)", "Release(iterator)"}) {
            EXPECT_LE(std::count(entries.begin(), entries.end(), what), 1) << what;
        }
    }
}

// Compares the whole output of construction. The mode line is built as "supported.", an optional "
// (with conversion)" and a final ".", so the plain case ends in two dots and the other in "(with
// conversion).".
TEST(CaptureConstruction, LogLinesNameTheModelTheModeAndTheAudio) {
    struct Case {
        BMDDisplayMode mode;
        BMDDisplayModeSupport support;
        bool audioDisabled;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {bmdModeHD720p5994, bmdDisplayModeSupported, false,
         "Found Lumo Test Signal capture hardware.\n"
         "Display mode 720p 59.94Hz, 8 bit YUV supported..\n"
         "Enabled Audio, 16 bit @ 48KHz\n"},
        {bmdModeHD1080p25, bmdDisplayModeSupportedWithConversion, false,
         "Found Lumo Test Signal capture hardware.\n"
         "Display mode 1080p 25Hz, 8 bit YUV supported. (with conversion).\n"
         "Enabled Audio, 16 bit @ 48KHz\n"},
        {bmdModeNTSCp, bmdDisplayModeSupported, true,
         "Found Lumo Test Signal capture hardware.\n"
         "Display mode NTSC progressive (720x480@59.94Hz), 8 bit YUV supported..\n"},
    };
    for (const Case& c : cases) {
        ManualDevice device;
        DeviceOptions options = device.options();
        options.support = [s = c.support](BMDDisplayMode) { return s; };
        InstalledDriver driver(oneDevice(options));
        // The optional lets the capture be constructed inside the lambda whose output is recorded
        // and still live on afterwards for the check of the log.
        std::optional<DeckLinkCapture> capture;
        EXPECT_EQ(stdoutOf([&] { capture.emplace(c.mode, c.audioDisabled); }), c.expected);
        // With audio disabled the device is not asked to enable it, and the "Enabled Audio" line
        // is missing from the output too.
        EXPECT_EQ(device.log->contains("EnableAudioInput"), !c.audioDisabled);
        capture.reset();
    }
}

TEST(CaptureConstruction, AModeOutsideTheTableIsLoggedAsUnknown) {
    ScratchDir scratch;
    ManualDevice device;
    DeviceOptions options = device.options();
    // Answering "supported" for a code the table lacks gets construction past the support query,
    // to the point where the mode's name is written.
    options.support = [](BMDDisplayMode) { return bmdDisplayModeSupported; };
    options.failingCall = DeviceCall::EnableVideoInput; // the test signal cannot render it
    InstalledDriver driver(oneDevice(options));
    bool failed = false;
    ::testing::internal::CaptureStderr();
    const std::string out = stdoutOf([&] {
        try {
            // The name is logged before video input is enabled, so the line is already out when
            // that step fails.
            DeckLinkCapture capture(fourCC('x', 'y', 'z', 'w'), true);
        } catch (const std::runtime_error&) {
            // The exception is caught inside the lambda so that stdoutOf can still return the
            // text. The flag carries the failure out to the check below.
            failed = true;
        }
    });
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failed);
    EXPECT_EQ(out, "Found Lumo Test Signal capture hardware.\n"
                   "Display mode UNKNOWN MODE, 8 bit YUV supported..\n");
}

// The driver's name is a wide string. U+00FC must come out as the bytes C3 BC and U+00DF as C3 9F,
// and the prefix match leaves the mode line that follows out of the test.
TEST(CaptureConstruction, ModelNameIsWrittenAsUtf8) {
    ManualDevice device;
    DeviceOptions options = device.options();
    options.modelName = L"Karte \u00fc\u00df";
    InstalledDriver driver(oneDevice(options));
    std::optional<DeckLinkCapture> capture;
    EXPECT_THAT(stdoutOf([&] { capture.emplace(bmdModeHD720p50, true); }),
                ::testing::StartsWith("Found Karte \xc3\xbc\xc3\x9f capture hardware.\n"));
}

// Fixes the exact sequence of driver calls. StartStreams must be absent, because a capture that
// has only been constructed is not yet running.
TEST(CaptureConstruction, ConfiguresTheDeviceInOrderWithoutStarting) {
    ManualDevice device;
    InstalledDriver driver(oneDevice(device.options()));
    {
        DeckLinkCapture capture(bmdModeHD1080p5994, false);
        EXPECT_THAT(device.log->entries(),
                    ElementsAre("Next", "GetModelName", "QueryInterface(IID_IDeckLinkInput)",
                                "DoesSupportVideoMode", "EnableVideoInput", "EnableAudioInput",
                                "SetCallback", "QueryInterface(other)"));
        // The capture lives on the stack, so a Release that returns 0 must not delete it. The
        // scope's end destroys it, and the log then shows a single set of releases.
        EXPECT_EQ(capture.AddRef(), 1u);
        EXPECT_EQ(capture.Release(), 0u);
        // Drops the construction calls so that the entries checked after the scope are those of
        // the destructor alone.
        device.log->clear();
    }
    // Never started, so the destructor stops nothing and only releases, in order.
    EXPECT_THAT(device.log->entries(),
                ElementsAre("Release(input)", "Release(device)", "Release(iterator)"));
}

// Calls stop once before start and twice after it. Only the first stop after start may reach the
// driver, so the log holds one StopStreams and one DisableVideoInput.
TEST(CaptureStreams, StopActsOnlyOnceAfterStart) {
    ManualDevice device;
    InstalledDriver driver(oneDevice(device.options()));
    {
        DeckLinkCapture capture(bmdModeHD720p5994, false);
        device.log->clear();
        capture.stop();
        EXPECT_THAT(device.log->entries(), ElementsAre());
        capture.start();
        capture.stop();
        capture.stop();
        EXPECT_THAT(device.log->entries(),
                    ElementsAre("StartStreams", "StopStreams", "DisableVideoInput"));
        device.log->clear();
    }
    // Audio input is never disabled, and a stopped capture is not stopped again.
    EXPECT_THAT(device.log->entries(),
                ElementsAre("Release(input)", "Release(device)", "Release(iterator)"));
}

TEST(CaptureStreams, DestructorStopsARunningCapture) {
    ManualDevice device;
    InstalledDriver driver(oneDevice(device.options()));
    {
        DeckLinkCapture capture(bmdModeHD720p5994, true);
        capture.start();
        // Cleared after start, so what follows comes from the destructor, which must stop the
        // streams and disable video before it releases the input.
        device.log->clear();
    }
    EXPECT_THAT(device.log->entries(),
                ElementsAre("StopStreams", "DisableVideoInput", "Release(input)", "Release(device)",
                            "Release(iterator)"));
}

// Unlike a failed construction, a failure in start or stop reaches the caller as the
// RTAssertException itself. When StartStreams fails, start throws and the stop after it is not
// reached.
TEST(CaptureStreams, StartAndStopFailuresAreChecks) {
    struct Case {
        DeviceCall failing;
        const char* check;
        const char* message;
    };
    for (const Case& c :
         {Case{DeviceCall::StartStreams, "pDeckLinkInput->StartStreams() == S_OK",
               "Error starting capture stream."},
          Case{DeviceCall::StopStreams, "pDeckLinkInput->StopStreams() == S_OK",
               "Error stopping capture stream."},
          Case{DeviceCall::DisableVideoInput, "pDeckLinkInput->DisableVideoInput() == S_OK",
               "Error disabling video input."}}) {
        SCOPED_TRACE(c.message);
        ScratchDir scratch;
        ManualDevice device;
        DeviceOptions options = device.options();
        options.failingCall = c.failing;
        InstalledDriver driver(oneDevice(options));
        // Kept in an optional so that the destructor can be run on its own at the end, with
        // standard error captured around it.
        std::optional<DeckLinkCapture> capture;
        capture.emplace(bmdModeHD720p5994, true);
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(
            {
                capture->start();
                capture->stop();
            },
            RTAssertException);
        ::testing::internal::GetCapturedStderr();
        // Read before the capture is destroyed, so a second report from the destructor cannot be
        // taken for this one.
        EXPECT_THAT(slurp("error.log"), HasSubstr(std::string("# Check: ") + c.check +
                                                  "\n# Message: " + c.message + "\n"));
        ::testing::internal::CaptureStderr(); // the destructor may report a second failure
        EXPECT_NO_THROW(capture.reset());
        ::testing::internal::GetCapturedStderr();
    }
}

// The argument of deliverFrame is the number of newer frames waiting. Of the five deliveries here,
// those with 0 waiting get through and those with 1, 2 and 7 are dropped whole, so the counts go
// from 1 to 2.
TEST(CaptureDelivery, DeliversFrameThenAudioAndDropsFramesWithOthersWaiting) {
    ManualDevice device;
    InstalledDriver driver(oneDevice(device.options()));
    DeckLinkCapture capture(bmdModeHD720p5994, false);
    CountingListener listener(kFrameBytes720p);
    // frameListener() gives access to the stored pointer, and the capture does not own what it
    // points to.
    capture.frameListener() = &listener;
    capture.audioListener() = &listener;
    capture.start();

    ASSERT_NE(device.input, nullptr);
    EXPECT_EQ(device.input->deliverFrame(0), S_OK);
    EXPECT_EQ(listener.frames, 1u);
    EXPECT_EQ(listener.audioPackets, 1u);
    // Stays 0 while audio follows its picture, so it checks the order, which the two totals alone
    // would not show.
    EXPECT_EQ(listener.audioWithoutFrame, 0u);

    // Newer frames waiting: neither the frame nor its audio is delivered.
    for (std::uint32_t waiting : {1u, 2u, 7u}) {
        EXPECT_EQ(device.input->deliverFrame(waiting), S_OK);
    }
    EXPECT_EQ(listener.frames, 1u);
    EXPECT_EQ(listener.audioPackets, 1u);

    EXPECT_EQ(device.input->deliverFrame(0), S_OK);
    EXPECT_EQ(listener.frames, 2u);
    EXPECT_EQ(listener.audioPackets, 2u);
    EXPECT_EQ(listener.audioWithoutFrame, 0u);
    capture.stop();
}

// A callback with one half missing is a normal event: five deliveries give five of the half that
// is present, none of the other, and no capture failure.
TEST(CaptureDelivery, MissingVideoOrAudioStillDeliversTheOther) {
    struct Case {
        bool video;
        bool audio;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        ManualDevice device;
        DeviceOptions options = device.options();
        options.deliverVideo = c.video;
        options.deliverAudio = c.audio;
        InstalledDriver driver(oneDevice(options));
        DeckLinkCapture capture(bmdModeHD720p5994, false);
        CountingListener listener(kFrameBytes720p);
        capture.frameListener() = &listener;
        capture.audioListener() = &listener;
        capture.start();
        for (int i = 0; i < 5; ++i) {
            device.input->deliverFrame(0);
        }
        EXPECT_EQ(listener.frames, c.video ? 5u : 0u);
        EXPECT_EQ(listener.audioPackets, c.audio ? 5u : 0u);
        EXPECT_FALSE(capture.captureFailed());
        capture.stop();
    }
}

// Covers two barriers. The device is never asked to enable audio, and a packet that arrives anyway
// is held back while its frame still passes, which takes the frame count from 3 to 4.
TEST(CaptureDelivery, AudioDisabledNeverReachesTheAudioListener) {
    ManualDevice device;
    InstalledDriver driver(oneDevice(device.options()));
    DeckLinkCapture capture(bmdModeHD720p5994, true);
    EXPECT_FALSE(device.log->contains("EnableAudioInput"));
    CountingListener listener(kFrameBytes720p);
    capture.frameListener() = &listener;
    capture.audioListener() = &listener;
    capture.start();
    for (int i = 0; i < 3; ++i) {
        device.input->deliverFrame(0);
    }
    EXPECT_EQ(listener.frames, 3u);
    EXPECT_EQ(listener.audioPackets, 0u);
    // A driver that sends audio all the same: the capture source itself keeps it back.
    test::StaticFrame frame(1280, 720);
    test::StaticPacket packet(800);
    // Calls the callback directly, bypassing the test device, because with audio disabled that
    // device would not show whether the capture itself filters the packet.
    EXPECT_EQ(capture.VideoInputFrameArrived(&frame, &packet), S_OK);
    EXPECT_EQ(listener.frames, 4u);
    EXPECT_EQ(listener.audioPackets, 0u);
    capture.stop();
}

// Both listener pointers are left unset, so a delivery must find nobody to call and still return
// S_OK without recording a failure.
TEST(CaptureDelivery, NoListenersRegisteredIsFine) {
    ManualDevice device;
    InstalledDriver driver(oneDevice(device.options()));
    DeckLinkCapture capture(bmdModeHD720p5994, false);
    capture.start();
    EXPECT_EQ(device.input->deliverFrame(0), S_OK);
    EXPECT_FALSE(capture.captureFailed());
    capture.stop();
}

TEST(CaptureCallbacks, FormatChangeIsOnlyAWarning) {
    ManualDevice device;
    InstalledDriver driver(oneDevice(device.options()));
    DeckLinkCapture capture(bmdModeHD720p5994, false);
    // Starts as E_FAIL so that the S_OK checked below can only have come from the callback.
    HRESULT result = E_FAIL;
    // The new mode is passed as null, so the callback has to get by without reading it.
    EXPECT_EQ(stdoutOf([&] { result = capture.VideoInputFormatChanged(1, nullptr, 0); }),
              "Warning: Input Format changed! Not implemented.\n");
    EXPECT_EQ(result, S_OK);
    EXPECT_FALSE(capture.captureFailed());
}

// Failures on the capture thread: written as a report there, never thrown into the driver,
// raised again on the main thread when it asks.
TEST(CaptureCallbacks, FailuresAreHandedOverNotThrownIntoTheDriver) {
    // Raises its failure under the name "Audio", so the expected report shows that the listener's
    // own origin is kept and not replaced by "Capture".
    struct ThrowingListener : FrameListener {
        void onFrame(const decklink::FramePlanes&) override {
            RT_ASSERT("Audio", false, "push(stream, data, length) != -1", "Push failed.");
        }
    };
    struct Case {
        const char* name;
        DeviceCall failing;
        bool throwingListener;
        // MatchesRegex has to match the entire text, so a second report would fail the check as
        // well. The line number is left open as [0-9]+.
        const char* expectedReport; // regex
    };
    const std::vector<Case> cases = {
        {"frame bytes", DeviceCall::GetVideoFrameBytes, false,
         "Runtime assertion failed in Capture on line [0-9]+\n# Check: "
         "videoFrame->GetBytes\\(&buffer\\) == S_OK\n# Message: Error getting frame buffer "
         "pointer.\n"},
        {"audio bytes", DeviceCall::GetAudioPacketBytes, false,
         "Runtime assertion failed in Capture on line [0-9]+\n# Check: "
         "audioPacket->GetBytes\\(&audioBuffer\\) == S_OK\n# Message: Error getting audio data "
         "buffer.\n"},
        {"listener", DeviceCall::None, true,
         "Runtime assertion failed in Audio on line [0-9]+\n# Check: push\\(stream, data, "
         "length\\) "
         "!= -1\n# Message: Push failed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        ManualDevice device;
        DeviceOptions options = device.options();
        options.failingCall = c.failing;
        InstalledDriver driver(oneDevice(options));
        DeckLinkCapture capture(bmdModeHD720p5994, false);
        CountingListener counting(kFrameBytes720p);
        ThrowingListener throwing;
        // The two listeners are different classes, so both pointers are cast to their common base
        // to give the conditional expression one type.
        capture.frameListener() = c.throwingListener ? static_cast<FrameListener*>(&throwing)
                                                     : static_cast<FrameListener*>(&counting);
        capture.audioListener() = &counting;
        capture.start();

        ::testing::internal::CaptureStderr();
        // The driver must see S_OK even though handling the frame failed. The failure shows in the
        // report and in captureFailed() instead.
        EXPECT_NO_THROW(EXPECT_EQ(device.input->deliverFrame(0), S_OK));
        EXPECT_THAT(::testing::internal::GetCapturedStderr(), MatchesRegex(c.expectedReport));
        EXPECT_THAT(slurp("error.log"), MatchesRegex(c.expectedReport));
        EXPECT_TRUE(capture.captureFailed());
        // The stored failure is thrown again on the thread that asks for it, with its original
        // type.
        EXPECT_THROW(capture.raiseCaptureFailure(), RTAssertException);

        // Nothing more is delivered, and no further report is written.
        const std::uint64_t framesBefore = counting.frames;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(device.input->deliverFrame(0), S_OK);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // In the "listener" case counting receives no frames at all, so its count says nothing
        // there. The empty standard error above is what shows that the throwing listener was not
        // called again.
        EXPECT_EQ(counting.frames, framesBefore);
        capture.stop();
    }
}

TEST(CaptureCallbacks, QueryInterfaceIsAFailedCheckHandedOver) {
    ScratchDir scratch;
    ManualDevice device;
    InstalledDriver driver(oneDevice(device.options()));
    DeckLinkCapture capture(bmdModeHD720p5994, false);
    // Starts non-null, and the result starts as S_OK, so the checks below prove that the call
    // wrote both. COM expects a null pointer together with E_NOINTERFACE.
    void* object = &capture;
    ::testing::internal::CaptureStderr();
    HRESULT result = S_OK;
    EXPECT_NO_THROW(result = capture.QueryInterface(IID_IUnknown, &object));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_THAT(slurp("error.log"), MatchesRegex("Runtime assertion failed in Capture on line "
                                                 "[0-9]+\n# Check: 0\n# Message: Fatal.\n"));
    // QueryInterface follows the same rule as the frame callback: report at once, return an error
    // code, and throw only when the main thread asks.
    EXPECT_THROW(capture.raiseCaptureFailure(), RTAssertException);
}

TEST(CaptureModesTable, NamesAndUnknownCodes) {
    EXPECT_EQ(displayModeName(bmdModeHD720p5994), "720p 59.94Hz");
    EXPECT_EQ(displayModeName(bmdModePALp), "PAL progressive (720x576@50Hz)");
    EXPECT_EQ(displayModeName(0), "UNKNOWN MODE");
    EXPECT_EQ(bmdModeHD720p5994, 0x68703539u);
    for (const CaptureMode& mode : kCaptureModes) {
        // Compares addresses, not contents. Two entries with the same code would fail here, since
        // one lookup result cannot be the address of both.
        EXPECT_EQ(findCaptureMode(mode.code), &mode);
    }
}

// What a device says of its source reaches the presenter through the capture source: the
// notices once each, the status when it changed, nothing at all (one load) when nothing did; and
// the capture source says what its mode does to the source, once for each shape.
TEST(CaptureSourceNews, NoticesStatusAndTheShapeLineReachTheCallerOncePerChange) {
    // The test keeps one reference and the device options another, so whatever is posted here is
    // what the capture reads.
    auto board = std::make_shared<SourceStatusBoard>();
    DeviceOptions options;
    options.sourceStatus = board;
    lumo::test::ManualCaptureSource source(options); // 720p 59.94 Hz
    DeckLinkCapture& capture = *source.capture;
    DeckLinkCapture::SourceNews news;
    EXPECT_FALSE(capture.takeSourceNews(news));

    board->post("Media source \"x\" is back.");
    board->update([](SourceStatus& status) { status.noSignal = "No signal: x (gone)"; });
    ASSERT_TRUE(capture.takeSourceNews(news));
    EXPECT_THAT(news.lines, ElementsAre("Media source \"x\" is back."));
    ASSERT_TRUE(news.statusChanged);
    EXPECT_EQ(news.status.noSignal, "No signal: x (gone)");
    // The object is reused between calls, so a call that finds nothing new must also empty the
    // lines left from the call before.
    EXPECT_FALSE(capture.takeSourceNews(news)) << "said once";
    EXPECT_TRUE(news.lines.empty());

    struct Case {
        const char* name;
        std::uint32_t numerator, denominator;
        bool interlaced, fields, live;
        BMDDisplayMode best;
        const char* line; // what follows the model name and ": ", nothing when there is none
    };
    // The mode shows 60000/1001 = 59.94 frames a second. A source at 50 is slower, so frames
    // repeat; one at 60 is faster, so frames drop; 30000/1001 = 29.97 is exactly half, so each
    // frame is shown twice. A better mode is named only where motion suffers: the first and the
    // fields rows set bestMode too, yet their lines suggest nothing.
    const Case cases[] = {
        {"the mode's rate", 60000, 1001, false, false, false, bmdModeHD720p5994,
         "source 59.94 Hz shown at 59.94 Hz: as it comes"},
        {"a rate the mode repeats", 50, 1, false, false, false, bmdModeHD720p50,
         "source 50 Hz shown at 59.94 Hz: frames repeated; start with -mode=720p50"},
        {"a rate the mode drops from", 60, 1, false, false, false, bmdModeHD720p60,
         "source 60 Hz shown at 59.94 Hz: frames dropped; start with -mode=720p60"},
        {"half the mode's rate", 30000, 1001, false, false, false, 0,
         "source 29.97 Hz shown at 59.94 Hz: each frame shown twice"},
        {"live at another rate", 50, 1, false, false, true, bmdModeHD720p50,
         "source 50 Hz shown at 59.94 Hz: delivered as it arrives, so motion is uneven; start "
         "with -mode=720p50"},
        {"fields at the mode's rate", 60000, 1001, true, true, false, bmdModeHD1080p5994,
         "source 59.94 fields a second shown at 59.94 Hz: deinterlaced, one field a frame"},
        {"no rate yet", 0, 1, false, false, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets each field that describes the shape, so no row inherits a value from the row before
        // it.
        board->update([&](SourceStatus& status) {
            status.rateNumerator = c.numerator;
            status.rateDenominator = c.denominator;
            status.interlaced = c.interlaced;
            status.oneFieldAFrame = c.fields;
            status.live = c.live;
            status.bestMode = c.best;
        });
        const std::string log = lumo::test::stdoutOf([&] { capture.takeSourceNews(news); });
        // A numerator of 0 means that the rate is not known yet, so nothing may be said, neither
        // in the news nor on standard output.
        if (c.line == nullptr) {
            EXPECT_TRUE(news.lines.empty());
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_THAT(news.lines, ElementsAre(c.line));
        // The line reaches the caller bare, while the log adds the model name in front and a full
        // stop behind.
        EXPECT_EQ(log, std::string("Lumo Test Signal: ") + c.line + ".\n");
        // The same shape again (the status changed otherwise): not said again.
        board->update([](SourceStatus& status) { status.description += "+"; });
        // The added "+" makes the status differ without touching the shape, so this call has a
        // change to pick up and must still produce no line.
        capture.takeSourceNews(news);
        EXPECT_TRUE(news.lines.empty());
    }
}

} // namespace
} // namespace lumo
