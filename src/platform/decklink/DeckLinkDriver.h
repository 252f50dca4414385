// The capture driver behind CreateDeckLinkIteratorInstance: which devices exist, in which
// order, and how each behaves.
//
// The program takes its devices from the environment:
//   LUMO_DRIVER=absent          no driver: the iterator cannot be created
//   LUMO_DEVICES unset          one device, the built-in test signal
//   LUMO_DEVICES=a;b;...        those devices in that order ("testsignal" is the built-in one,
//                               "media:..." a file, stream or capture device, MediaSpec.h;
//                               "v4l2:..." a V4L2 capture card read directly, V4l2Spec.h)
//   LUMO_DEVICES=               a driver with no device
// An entry is a kind, optionally followed by ':' and that kind's arguments; kinds are matched
// without regard to case, and spaces around an entry are ignored. Any other LUMO_DRIVER value
// is a warning line. The test signal takes one argument: "audio=FILE", its sound from that
// 48 kHz 16-bit stereo PCM WAV file (testsignal:audio=sound.wav), "video=off", callbacks
// without a picture (testsignal:video=off), or "fail=CALL", the test signal with one call
// failing (StopStreams, GetVideoFrameBytes...: DeviceCall's names), for
// trying the program's failure paths.
// Tests install devices in-process instead, with any of the behaviours of DeviceOptions.
#pragma once

#include "platform/decklink/DeckLinkAPI.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumo::decklink {

class TestSignalInput;
class SourceStatusBoard;
struct MediaSpec;
struct V4l2Spec;
class WavFile;

// The calls of a device that a test can make fail. A failing set-up call returns E_FAIL; a
// failing Next, GetModelName or QueryInterface also leaves its out-parameter null.
enum class DeviceCall {
    None,
    GetModelName,
    QueryInputInterface,
    DoesSupportVideoMode,
    EnableVideoInput,
    EnableAudioInput,
    SetCallback,
    StartStreams,
    StopStreams,
    DisableVideoInput,
    GetVideoFrameBytes,
    GetAudioPacketBytes,
    // The iterator's Next when this device is the next to be handed out.
    Next,
};

// Every interface call a device receives, by name ("Next", "GetModelName", "EnableVideoInput",
// "Release(input)" ...), in order. Safe to read while the device runs. The hot-path calls
// (GetAvailableVideoFrameCount, AddRef and the frames' and packets' own calls) are not
// recorded; every Release is.
class CallLog {
public:
    void record(std::string call);
    std::vector<std::string> entries() const;
    bool contains(const std::string& call) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_; // guarded by mutex
};

struct DeviceOptions {
    std::wstring modelName = L"Lumo Test Signal";
    DeviceCall failingCall = DeviceCall::None;
    // The support the device reports for a mode. Unset: the ten known modes are supported
    // without conversion in 8-bit YUV, every other code or pixel format is not supported.
    std::function<BMDDisplayModeSupport(BMDDisplayMode)> support;
    bool deliverVideo = true; // callbacks carry a video frame
    bool deliverAudio = true; // callbacks carry an audio packet (when audio input is enabled)
    // Optional: the audio packets carry this file's sound, looped, bit for bit, instead of the
    // test signal's tones (each packet the sample frames of its own frame's duration).
    std::shared_ptr<const WavFile> audioFile;
    // Frames the driver queue holds before it drops the oldest.
    std::size_t queueCapacity = 4;
    // No threads of its own: frames are delivered only by TestSignalInput::deliverFrame, on
    // the caller's thread. For deterministic tests.
    bool manualDelivery = false;
    // Optional. The iterator records its own calls ("Next", "Release(iterator)") in each
    // distinct log of the devices it yields.
    std::shared_ptr<CallLog> callLog;
    // Called once the device's input interface exists, so that a test can reach it.
    std::function<void(TestSignalInput&)> onInputCreated;
    // Set: the test signal's input offers IDeckLinkSourceStatus, reporting what this board holds
    // (for tests of what a source's status does further up).
    std::shared_ptr<SourceStatusBoard> sourceStatus;
    // Set: the device is a media source (MediaDevice.h) instead of the test signal. It takes
    // modelName, queueCapacity, callLog and a failing Next from these options.
    std::shared_ptr<const MediaSpec> media;
    // Set: the device is a V4L2 capture card (V4l2Device.h, V4l2Spec.h). It takes modelName
    // and callLog from these options.
    std::shared_ptr<const V4l2Spec> v4l2;
};

struct DriverConfig {
    bool present = true;
    std::vector<DeviceOptions> devices;
};

// The configuration the environment asks for (see above). An unknown device entry, and one
// whose arguments cannot be used (a malformed media entry, a WAV file that cannot be read or is
// not 48 kHz 16-bit stereo PCM), is skipped with a warning line that says why.
DriverConfig driverConfigFromEnvironment();

// A new device of the kind the options describe (one reference, the caller's); the iterator
// hands these out.
IDeckLink* createDevice(const DeviceOptions& options);

// Replaces the environment's configuration for this process until removed. Main thread only.
void installDriverForTests(DriverConfig config);
void removeDriverForTests();

} // namespace lumo::decklink
