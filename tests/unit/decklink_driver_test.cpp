/*
 * Drives the test signal device through the DeckLink interfaces: which devices the environment or
 * an installed configuration yields, how objects are counted and released, what a delivery
 * carries, which modes are supported and how a single failing call behaves. Driver tests go from
 * the iterator by way of Next and QueryInterface to an input, while the TestSignalInput tests
 * create the input directly. With manual delivery, deliverFrame hands one frame to a
 * RecordingCallback, whose notes are checked afterwards. The environment and the installed driver
 * are shared by the whole process, so the DriverEnvironment fixture restores them around its
 * tests.
 */
#include "fixtures/CaptureFixtures.h"
#include "platform/decklink/DeckLinkDriver.h"
#include "platform/decklink/testsignal/TestSignal.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace lumo::decklink {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Sets the two driver variables for one test and puts back what was there before.
class DriverEnvironment : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"LUMO_DRIVER", "LUMO_DEVICES"}) {
            const char* value = std::getenv(name);
            // Copies the text, since a later setenv may invalidate the pointer that getenv
            // returned. An unset variable is kept apart from an empty one, so that TearDown can
            // restore either.
            saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value)
                                                       : std::nullopt);
        }
        // An installed driver takes precedence over the variables, so one left behind by another
        // test would hide what this test sets.
        removeDriverForTests();
    }
    // GoogleTest runs this even after an ASSERT has ended the test body early, so the variables
    // are restored in that case too.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            set(name, value);
        }
        removeDriverForTests();
    }
    // Unset and empty are different inputs to the driver: without LUMO_DEVICES there is one
    // default device, with an empty value there is none.
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Takes every device out of an iterator; releases them and the iterator.
std::vector<std::wstring> modelNamesOf(IDeckLinkIterator* iterator) {
    // Only non-fatal checks appear in this function, because the ASSERT macros need a function
    // that returns void.
    std::vector<std::wstring> names;
    for (;;) {
        IDeckLink* device = reinterpret_cast<IDeckLink*>(&names); // anything but null
        const HRESULT result = iterator->Next(&device);
        if (result != S_OK) {
            // The end of the list is S_FALSE. Another result, such as E_FAIL, is reported here and
            // also ends the loop, so a failing Next cannot make it run forever.
            EXPECT_EQ(result, S_FALSE);
            EXPECT_EQ(device, nullptr);
            break;
        }
        std::wstring name;
        EXPECT_EQ(device->GetModelName(&name), S_OK);
        names.push_back(name);
        // Next handed over one reference. It is given back here, after the name has been copied
        // out of the device.
        device->Release();
    }
    // Exhausted stays exhausted.
    IDeckLink* device = nullptr;
    EXPECT_EQ(iterator->Next(&device), S_FALSE);
    EXPECT_EQ(device, nullptr);
    // Gives back the caller's reference, so the iterator must not be used after this function
    // returns.
    iterator->Release();
    return names;
}

TEST_F(DriverEnvironment, TheEnvironmentChoosesTheDevices) {
    struct Case {
        std::optional<std::string> driver;
        std::optional<std::string> devices;
        bool present;
        std::size_t deviceCount;
        std::string output; // what the parse writes on standard output
    };
    // Empty entries are dropped without a warning: "testsignal;;testsignal;" splits into four
    // entries, two of them empty, which leaves two devices and no output. Skipping an unknown
    // entry does not affect the ones after it, as the bogus row shows.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, 1, ""},
        {std::nullopt, "testsignal", true, 1, ""},
        {std::nullopt, "testsignal;testsignal", true, 2, ""},
        {std::nullopt, "", true, 0, ""},
        {std::nullopt, "testsignal;;testsignal;", true, 2, ""},
        {std::nullopt, "bogus;testsignal", true, 1,
         "Warning: Unknown capture device \"bogus\" in LUMO_DEVICES, skipped.\n"},
        // An entry of an unknown kind is skipped whatever its arguments (media entries are
        // tested with the media device).
        {std::nullopt, "tape:file.mkv", true, 0,
         "Warning: Unknown capture device \"tape:file.mkv\" in LUMO_DEVICES, skipped.\n"},
        // The kind is matched without regard to case or the spaces around an entry.
        {std::nullopt, "TestSignal", true, 1, ""},
        {std::nullopt, " testsignal ;\tTESTSIGNAL ; ", true, 2, ""},
        {std::nullopt, "test signal", true, 0,
         "Warning: Unknown capture device \"test signal\" in LUMO_DEVICES, skipped.\n"},
        {"present", "testsignal;testsignal", true, 2,
         "Warning: Unknown value \"present\" of LUMO_DRIVER ignored; the only value is "
         "\"absent\".\n"},
        {"", "testsignal", true, 1, ""},
        {"absent", std::nullopt, false, 0, ""},
        {" Absent", "testsignal", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver.value_or("(unset)") + " / " + c.devices.value_or("(unset)"));
        set("LUMO_DRIVER", c.driver);
        set("LUMO_DEVICES", c.devices);

        // The capture covers the parse alone, so the output can be compared exactly, warnings and
        // silence alike.
        CaptureStdout();
        const DriverConfig config = driverConfigFromEnvironment();
        EXPECT_EQ(GetCapturedStdout(), c.output);
        EXPECT_EQ(config.present, c.present);
        EXPECT_EQ(config.devices.size(), c.deviceCount);
        for (const DeviceOptions& device : config.devices) {
            EXPECT_EQ(device.modelName, L"Lumo Test Signal");
            EXPECT_FALSE(device.manualDelivery);
        }

        // Output written while the iterator is made is captured and dropped; the warnings have
        // been compared above.
        CaptureStdout();
        IDeckLinkIterator* iterator = CreateDeckLinkIteratorInstance();
        GetCapturedStdout();
        // An absent driver gives no iterator at all. A driver that is present without devices
        // still gives one, and its list is simply empty.
        if (!c.present) {
            EXPECT_EQ(iterator, nullptr);
            continue;
        }
        // Has to stop the test here, because modelNamesOf uses the pointer at once.
        ASSERT_NE(iterator, nullptr);
        EXPECT_EQ(modelNamesOf(iterator),
                  std::vector<std::wstring>(c.deviceCount, L"Lumo Test Signal"));
    }
}

// "testsignal:fail=CALL" is how the real program's failure paths are tried end to end;
// "testsignal:video=off" how it is watched with no picture coming.
TEST_F(DriverEnvironment, ATestSignalArgumentMakesOneCallFailOrTakesThePictureAway) {
    // DeviceCall::None and an empty optional mean different things: the first is an accepted entry
    // in which no call fails, the second an entry that is refused. Rows leave out trailing members
    // that keep their defaults.
    struct Case {
        const char* devices;
        std::optional<DeviceCall> failing; // nothing: the entry is refused
        bool video = true;
        const char* reason = ""; // what the refusal says
    };
    // The second row shows that case and surrounding spaces are ignored in the kind as well as in
    // the name of the call.
    const Case cases[] = {
        {"testsignal:fail=StopStreams", DeviceCall::StopStreams},
        {" TESTSIGNAL : fail=getvideoframebytes ", DeviceCall::GetVideoFrameBytes},
        {"testsignal:Video=Off", DeviceCall::None, false},
        {"testsignal:fail=Reboot", std::nullopt, true,
         "skipped: unknown call \"Reboot\" in fail=; the calls are "},
        {"testsignal:video=on", std::nullopt, true,
         "skipped: unknown argument \"video=on\"; the test signal takes audio=FILE"},
        {"testsignal:loud", std::nullopt, true,
         "skipped: unknown argument \"loud\"; the test signal takes audio=FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        set("LUMO_DEVICES", c.devices);
        CaptureStdout();
        const DriverConfig config = driverConfigFromEnvironment();
        // Read before the branches, since each capture has to be ended before the next round
        // starts another.
        const std::string output = GetCapturedStdout();
        if (c.failing) {
            ASSERT_EQ(config.devices.size(), 1u);
            EXPECT_EQ(config.devices[0].failingCall, *c.failing);
            EXPECT_EQ(config.devices[0].deliverVideo, c.video);
            EXPECT_EQ(output, "");
        } else {
            // A bad argument costs the whole entry; the device is not kept with the argument left
            // out.
            EXPECT_TRUE(config.devices.empty());
            // The warning quotes the entry as it was written. It is searched for, not compared
            // whole, because the rows give only the beginning of the reason.
            EXPECT_NE(output.find(std::string("Warning: Capture device \"") + c.devices +
                                  "\" in LUMO_DEVICES " + c.reason),
                      std::string::npos)
                << output;
        }
    }
}

TEST_F(DriverEnvironment, InstalledDriverOverridesTheEnvironment) {
    set("LUMO_DRIVER", "absent");
    // The variables say that there is no driver, so a non-null iterator below can only come from
    // the installed configuration. The two model names also show that the devices come out in the
    // order in which they were installed.
    DriverConfig config;
    config.devices.resize(2);
    config.devices[0].modelName = L"First";
    config.devices[1].modelName = L"Second";
    installDriverForTests(config);
    IDeckLinkIterator* iterator = CreateDeckLinkIteratorInstance();
    ASSERT_NE(iterator, nullptr);
    EXPECT_EQ(modelNamesOf(iterator), (std::vector<std::wstring>{L"First", L"Second"}));

    set("LUMO_DRIVER", std::nullopt);
    // The reverse case: LUMO_DRIVER no longer says absent, yet the installed configuration does,
    // and no iterator comes back.
    installDriverForTests(DriverConfig{false, {}});
    EXPECT_EQ(CreateDeckLinkIteratorInstance(), nullptr);

    removeDriverForTests();
    iterator = CreateDeckLinkIteratorInstance(); // back to the environment: the default device
    ASSERT_NE(iterator, nullptr);
    EXPECT_EQ(modelNamesOf(iterator), std::vector<std::wstring>{L"Lumo Test Signal"});
}

// The capture source's opening sequence on the first device of an installed driver.
struct Opened {
    // Each of these pointers carries one reference that the test has to release itself; nothing
    // here does it on destruction.
    IDeckLinkIterator* iterator = nullptr;
    IDeckLink* device = nullptr;
    IDeckLinkInput* input = nullptr;
};

Opened openFirstDevice(const DeviceOptions& options) {
    // The configuration holds a copy of the options, callbacks included, until the driver is
    // removed. A callback that refers to a test's local variables must therefore not be called
    // after the test body has ended.
    installDriverForTests(DriverConfig{true, {options}});
    Opened opened;
    opened.iterator = CreateDeckLinkIteratorInstance();
    EXPECT_NE(opened.iterator, nullptr);
    EXPECT_EQ(opened.iterator->Next(&opened.device), S_OK);
    EXPECT_NE(opened.device, nullptr);
    // The first query for the input interface is what creates the input, and onInputCreated runs
    // during it.
    EXPECT_EQ(
        opened.device->QueryInterface(IID_IDeckLinkInput, reinterpret_cast<void**>(&opened.input)),
        S_OK);
    EXPECT_NE(opened.input, nullptr);
    return opened;
}

TEST_F(DriverEnvironment, ObjectsAreReferenceCountedAndEveryReleaseIsLogged) {
    // Counts are compared with this starting value, so objects that are alive for other reasons do
    // not disturb the test.
    const std::size_t before = liveTestSignalObjects();
    auto log = std::make_shared<CallLog>();
    int inputsCreated = 0;
    DeviceOptions options;
    options.callLog = log;
    options.onInputCreated = [&](TestSignalInput&) { ++inputsCreated; };

    Opened opened = openFirstDevice(options);
    // The three objects are the iterator, the device and the input.
    EXPECT_EQ(liveTestSignalObjects(), before + 3);
    EXPECT_EQ(inputsCreated, 1);

    // The same input for every query while it lives, counted per reference.
    IDeckLinkInput* again = nullptr;
    ASSERT_EQ(opened.device->QueryInterface(IID_IDeckLinkInput, reinterpret_cast<void**>(&again)),
              S_OK);
    EXPECT_EQ(again, opened.input);
    EXPECT_EQ(inputsCreated, 1);
    // The two queries gave two references to one object, so one is left after this release.
    EXPECT_EQ(again->Release(), 1u);
    EXPECT_EQ(opened.device->AddRef(), 2u);
    EXPECT_EQ(opened.device->Release(), 1u);

    // Starts as a non-null address, so the check for null proves that a refused query writes to
    // the result.
    void* other = &opened;
    EXPECT_EQ(opened.device->QueryInterface(IID_IDeckLinkInputCallback, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);

    // The device may go first: the input outlives it.
    EXPECT_EQ(opened.device->Release(), 0u);
    EXPECT_EQ(liveTestSignalObjects(), before + 2);
    // Starts at 99 so that the 0 expected below must have been written by the call. The call
    // itself shows that the input still works after its device is gone.
    std::uint32_t waiting = 99;
    EXPECT_EQ(opened.input->GetAvailableVideoFrameCount(&waiting), S_OK);
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(opened.input->Release(), 0u);
    EXPECT_EQ(opened.iterator->Release(), 0u);
    EXPECT_EQ(liveTestSignalObjects(), before);

    // Calls of Release are logged one by one, not just the last for an object: the first
    // Release(device) is the one that returned 1, the second the one that returned 0. AddRef and
    // GetAvailableVideoFrameCount leave no entry. The test shares ownership of the log, so it can
    // be read after the objects have gone.
    EXPECT_EQ(log->entries(),
              (std::vector<std::string>{"Next", "QueryInterface(IID_IDeckLinkInput)",
                                        "QueryInterface(IID_IDeckLinkInput)", "Release(input)",
                                        "Release(device)", "QueryInterface(other)",
                                        "Release(device)", "Release(input)", "Release(iterator)"}));
}

TEST_F(DriverEnvironment, ADeviceMakesANewInputOnceTheOldOneIsGone) {
    const std::size_t before = liveTestSignalObjects();
    int inputsCreated = 0;
    DeviceOptions options;
    options.onInputCreated = [&](TestSignalInput&) { ++inputsCreated; };
    Opened opened = openFirstDevice(options);
    // Reaching 0 here shows that the device holds no counted reference of its own to the input it
    // made.
    EXPECT_EQ(opened.input->Release(), 0u);
    IDeckLinkInput* second = nullptr;
    ASSERT_EQ(opened.device->QueryInterface(IID_IDeckLinkInput, reinterpret_cast<void**>(&second)),
              S_OK);
    ASSERT_NE(second, nullptr);
    // Counts creations instead of comparing pointers, since a new object may well be placed at the
    // address of the old one.
    EXPECT_EQ(inputsCreated, 2);
    // In the capture source's order this time: input, device, iterator.
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(opened.device->Release(), 0u);
    EXPECT_EQ(opened.iterator->Release(), 0u);
    EXPECT_EQ(liveTestSignalObjects(), before);
}

// Records what the device hands over; does nothing else.
class RecordingCallback final : public lumo::test::TestInputCallback {
public:
    // Keeps a plain pointer without adding a reference, so the input must be alive whenever the
    // callback runs.
    explicit RecordingCallback(IDeckLinkInput* input)
        : input_(input) {}

    // Everything is copied out while the call lasts. The frame and the packet are not retained, so
    // the tests later see plain values and never touch the buffers. The list has no lock, which
    // suits deliveries made on the test's own thread.
    HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame* frame,
                                   IDeckLinkAudioInputPacket* packet) override {
        Arrival arrival;
        // Has to be asked during the call: deliverFrame sets the count for one delivery, and the
        // tests compare the value seen at that moment.
        input_->GetAvailableVideoFrameCount(&arrival.waiting);
        if (frame != nullptr) {
            // Starts null, so a GetBytes that fails without giving a buffer is recorded as such,
            // and decoding is skipped.
            void* bytes = nullptr;
            arrival.frameBytesResult = frame->GetBytes(&bytes);
            arrival.frameBytesNull = bytes == nullptr;
            if (bytes != nullptr) {
                arrival.number = decodeFrameNumber(static_cast<std::uint8_t*>(bytes),
                                                   static_cast<int>(frame->GetWidth()),
                                                   static_cast<int>(frame->GetHeight()));
            }
            arrival.width = frame->GetWidth();
            arrival.height = frame->GetHeight();
            arrival.rowBytes = frame->GetRowBytes();
            arrival.pixelFormat = frame->GetPixelFormat();
        }
        if (packet != nullptr) {
            void* bytes = nullptr;
            arrival.packetBytesResult = packet->GetBytes(&bytes);
            arrival.packetBytesNull = bytes == nullptr;
            arrival.sampleFrames = packet->GetSampleFrameCount();
            // The first sample is read only when the packet has one. Left and right alternate in
            // the buffer, so index 0 belongs to the left channel.
            if (bytes != nullptr && arrival.sampleFrames > 0) {
                arrival.firstLeft = static_cast<std::int16_t*>(bytes)[0];
            }
        }
        arrival.hadFrame = frame != nullptr;
        arrival.hadPacket = packet != nullptr;
        arrivals.push_back(arrival);
        return S_OK;
    }

    // The results for bytes read S_OK and not null when no frame or packet came, so hadFrame and
    // hadPacket have to be looked at before them. An empty number means that nothing could be
    // decoded.
    struct Arrival {
        std::uint32_t waiting = 0;
        bool hadFrame = false;
        bool hadPacket = false;
        HRESULT frameBytesResult = S_OK;
        bool frameBytesNull = false;
        std::optional<std::uint32_t> number;
        long width = 0;
        long height = 0;
        long rowBytes = 0;
        BMDPixelFormat pixelFormat = 0;
        HRESULT packetBytesResult = S_OK;
        bool packetBytesNull = false;
        long sampleFrames = 0;
        std::int16_t firstLeft = 0;
    };
    std::vector<Arrival> arrivals;

private:
    IDeckLinkInput* input_;
};

// An input of no device in manual delivery, set up as the capture source sets it up.
struct ManualInput {
    // Takes the options by value and switches manual delivery on whatever they said. The callback
    // is built only after the input exists, because it needs the pointer. StartStreams is left to
    // the test, so that the state before it can be checked too.
    explicit ManualInput(DeviceOptions options, BMDDisplayMode mode = bmdModeHD720p5994,
                         bool audio = true) {
        options.manualDelivery = true;
        input = TestSignalInput::create(std::move(options));
        callback.emplace(input);
        EXPECT_EQ(input->EnableVideoInput(mode, bmdFormat8BitYUV, bmdVideoInputFlagDefault), S_OK);
        if (audio) {
            EXPECT_EQ(
                input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
                S_OK);
        }
        EXPECT_EQ(input->SetCallback(&*callback), S_OK);
    }
    // The body of a destructor runs before the members are destroyed, so the input lets go while
    // the callback it was given still exists.
    ~ManualInput() { input->Release(); }

    TestSignalInput* input;
    std::optional<RecordingCallback> callback;
};

TEST(TestSignalInputManual, DeliversTheSignalFrameByFrameOnTheCallersThread) {
    auto log = std::make_shared<CallLog>();
    DeviceOptions options;
    options.callLog = log;
    ManualInput manual(options);
    TestSignalInput& input = *manual.input;

    EXPECT_EQ(input.deliverFrame(), E_FAIL); // streams not started
    ASSERT_EQ(input.StartStreams(), S_OK);
    // The refused second start does not disturb the first: the deliveries below still succeed.
    EXPECT_NE(input.StartStreams(), S_OK);
    // Neither input can be set up again while the streams run; the recorded size stays 1280 by 720
    // afterwards.
    EXPECT_EQ(input.EnableVideoInput(bmdModeHD720p50, bmdFormat8BitYUV, 0), E_ACCESSDENIED);
    EXPECT_EQ(input.EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2),
              E_ACCESSDENIED);
    // Each value is the count of waiting frames that the callback is to see during that delivery.
    // The order is irregular, so a count left over from the previous delivery would be noticed.
    const std::uint32_t waiting[] = {0, 2, 0, 7, 1, 0};
    for (std::uint32_t w : waiting) {
        EXPECT_EQ(input.deliverFrame(w), S_OK);
    }
    std::uint32_t after = 99;
    input.GetAvailableVideoFrameCount(&after);
    EXPECT_EQ(after, 0u);

    const SignalFormat& format = *findSignalFormat(bmdModeHD720p5994);
    // Has to end the test on a mismatch, because the loop below indexes the list by the same
    // count.
    ASSERT_EQ(manual.callback->arrivals.size(), std::size(waiting));
    for (std::size_t k = 0; k < std::size(waiting); ++k) {
        const auto& a = manual.callback->arrivals[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(a.waiting, waiting[k]);
        ASSERT_TRUE(a.hadFrame);
        ASSERT_TRUE(a.hadPacket);
        // Frames are numbered from 0 in the order of delivery, whatever the count of waiting
        // frames says.
        EXPECT_EQ(a.number, static_cast<std::uint32_t>(k));
        EXPECT_EQ(a.width, 1280);
        EXPECT_EQ(a.height, 720);
        // The 8-bit YUV format takes two bytes per pixel, so a row of 1280 pixels is 2560 bytes.
        EXPECT_EQ(a.rowBytes, 2560);
        EXPECT_EQ(a.pixelFormat, bmdFormat8BitYUV);
        EXPECT_EQ(a.frameBytesResult, S_OK);
        EXPECT_EQ(a.packetBytesResult, S_OK);
        // The count varies from frame to frame: 48000 samples a second at 60000/1001 frames a
        // second make 800.8 per frame, so no single whole number fits them all.
        EXPECT_EQ(a.sampleFrames, static_cast<long>(audioSampleFramesInFrame(format, k)));
        // Frame 0 opens with the burst, the others continue the left tone.
        EXPECT_EQ(a.firstLeft,
                  k == 0 ? burstSample(0) : leftToneSample(audioSampleFramesBefore(format, k)));
    }
    EXPECT_EQ(input.framesProduced(), std::size(waiting));
    EXPECT_EQ(input.framesDelivered(), std::size(waiting));
    EXPECT_EQ(input.framesDropped(), 0u);

    EXPECT_EQ(input.StopStreams(), S_OK);
    EXPECT_EQ(input.deliverFrame(), E_FAIL);
    EXPECT_EQ(input.StopStreams(), S_OK); // stop without start does nothing
    EXPECT_EQ(input.DisableVideoInput(), S_OK);
    // Audio was not disabled, so this also shows that enabled audio alone does not let the streams
    // start.
    EXPECT_NE(input.StartStreams(), S_OK); // nothing enabled to stream

    // Refused calls are logged like successful ones, hence the second StartStreams and the
    // repeated enable calls. The deliveries themselves leave no entry.
    EXPECT_EQ(log->entries(),
              (std::vector<std::string>{"EnableVideoInput", "EnableAudioInput", "SetCallback",
                                        "StartStreams", "StartStreams", "EnableVideoInput",
                                        "EnableAudioInput", "StopStreams", "StopStreams",
                                        "DisableVideoInput", "StartStreams"}));
}

TEST(TestSignalInputManual, CallbacksCarryWhatTheOptionsAndTheEnabledInputsSay) {
    // The first three flags are the set-up, the last two what each callback is expected to carry.
    // Audio needs both deliverAudio and an enabled audio input; either one missing leaves the
    // packet out.
    struct Case {
        const char* name;
        bool deliverVideo;
        bool deliverAudio;
        bool audioEnabled;
        bool frame;
        bool packet;
    };
    const Case cases[] = {
        {"both", true, true, true, true, true},
        {"no video", false, true, true, false, true},
        {"no audio", true, false, true, true, false},
        {"audio not enabled", true, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceOptions options;
        options.deliverVideo = c.deliverVideo;
        options.deliverAudio = c.deliverAudio;
        ManualInput manual(options, bmdModeNTSCp, c.audioEnabled);
        ASSERT_EQ(manual.input->StartStreams(), S_OK);
        // Two deliveries, so that the frame number checked below is 1 and not merely a starting
        // value.
        EXPECT_EQ(manual.input->deliverFrame(), S_OK);
        EXPECT_EQ(manual.input->deliverFrame(), S_OK);
        ASSERT_EQ(manual.callback->arrivals.size(), 2u);
        for (const auto& a : manual.callback->arrivals) {
            EXPECT_EQ(a.hadFrame, c.frame);
            EXPECT_EQ(a.hadPacket, c.packet);
        }
        if (c.frame) {
            EXPECT_EQ(manual.callback->arrivals[1].number, 1u);
        }
        EXPECT_EQ(manual.input->StopStreams(), S_OK);
    }

    // No callback: nothing to deliver to.
    DeviceOptions options;
    options.manualDelivery = true;
    TestSignalInput* input = TestSignalInput::create(options);
    // Video is enabled and the streams are started, so the missing callback is the one thing that
    // makes deliverFrame fail.
    ASSERT_EQ(input->EnableVideoInput(bmdModePALp, bmdFormat8BitYUV, 0), S_OK);
    ASSERT_EQ(input->StartStreams(), S_OK);
    EXPECT_EQ(input->deliverFrame(), E_FAIL);
    input->Release(); // with the streams still started
}

TEST(TestSignalInputManual, DeliverFrameIsForManualDeliveryOnly) {
    TestSignalInput* input = TestSignalInput::create(DeviceOptions{});
    RecordingCallback callback(input);
    ASSERT_EQ(input->EnableVideoInput(bmdModePALp, bmdFormat8BitYUV, 0), S_OK);
    ASSERT_EQ(input->SetCallback(&callback), S_OK);
    EXPECT_EQ(input->deliverFrame(), E_FAIL);
    // Released while the callback is still in scope, because the input was given its address.
    input->Release();
}

TEST(TestSignalInputModes, SupportFollowsTheTableOrTheOptions) {
    TestSignalInput* input = TestSignalInput::create(DeviceOptions{});
    for (const SignalFormat& format : kSignalFormats) {
        // Set to 99 in each round, so an answer left unwritten cannot pass for a supported mode.
        BMDDisplayModeSupport support = 99;
        ASSERT_EQ(input->DoesSupportVideoMode(format.mode, bmdFormat8BitYUV, 0, &support, nullptr),
                  S_OK);
        EXPECT_EQ(support, bmdDisplayModeSupported) << format.mode;
    }
    const BMDDisplayMode unknown = fourCC('x', 'y', 'z', 'w');
    BMDDisplayModeSupport support = 99;
    // Points at something that is not a display mode. It is never followed; it only makes visible
    // that the call writes null for a mode it does not know.
    IDeckLinkDisplayMode* displayMode = reinterpret_cast<IDeckLinkDisplayMode*>(&support);
    // An unsupported mode is an answer and not an error: the call returns S_OK, and support
    // carries the refusal.
    ASSERT_EQ(input->DoesSupportVideoMode(unknown, bmdFormat8BitYUV, 0, &support, &displayMode),
              S_OK);
    EXPECT_EQ(support, bmdDisplayModeNotSupported);
    EXPECT_EQ(displayMode, nullptr);
    // The mode is a known one here, so the refusal comes from the pixel format alone.
    ASSERT_EQ(
        input->DoesSupportVideoMode(bmdModePALp, fourCC('r', 'g', 'b', 'a'), 0, &support, nullptr),
        S_OK);
    EXPECT_EQ(support, bmdDisplayModeNotSupported);
    ASSERT_EQ(
        input->DoesSupportVideoMode(bmdModeHD1080p50, bmdFormat8BitYUV, 0, &support, &displayMode),
        S_OK);
    ASSERT_NE(displayMode, nullptr);
    EXPECT_EQ(displayMode->GetDisplayMode(), bmdModeHD1080p50);
    EXPECT_EQ(displayMode->GetWidth(), 1920);
    EXPECT_EQ(displayMode->GetHeight(), 1080);
    // The display mode comes with one reference that belongs to the caller, and returning it
    // destroys the object.
    EXPECT_EQ(displayMode->Release(), 0u);

    EXPECT_EQ(input->EnableVideoInput(unknown, bmdFormat8BitYUV, 0), E_FAIL);
    EXPECT_EQ(input->EnableVideoInput(bmdModePALp, fourCC('r', 'g', 'b', 'a'), 0), E_FAIL);
    // A refused EnableVideoInput leaves no format behind, just as the refused audio calls below
    // leave audio disabled.
    EXPECT_FALSE(input->enabledFormat().has_value());
    EXPECT_EQ(input->EnableAudioInput(44100, bmdAudioSampleType16bitInteger, 2), E_INVALIDARG);
    EXPECT_EQ(input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 8),
              E_INVALIDARG);
    EXPECT_FALSE(input->audioEnabled());
    input->Release();

    DeviceOptions options;
    // With this function set, its answer replaces the table: 720p60 is refused below although a
    // default input supports it.
    options.support = [](BMDDisplayMode mode) {
        return mode == bmdModeHD720p50 ? bmdDisplayModeSupportedWithConversion
                                       : bmdDisplayModeNotSupported;
    };
    input = TestSignalInput::create(options);
    ASSERT_EQ(input->DoesSupportVideoMode(bmdModeHD720p50, bmdFormat8BitYUV, 0, &support, nullptr),
              S_OK);
    EXPECT_EQ(support, bmdDisplayModeSupportedWithConversion);
    ASSERT_EQ(input->DoesSupportVideoMode(bmdModeHD720p60, bmdFormat8BitYUV, 0, &support, nullptr),
              S_OK);
    EXPECT_EQ(support, bmdDisplayModeNotSupported);
    EXPECT_EQ(input->EnableVideoInput(bmdModeHD720p60, bmdFormat8BitYUV, 0), E_FAIL);
    // Support with conversion is enough to enable the mode.
    EXPECT_EQ(input->EnableVideoInput(bmdModeHD720p50, bmdFormat8BitYUV, 0), S_OK);
    ASSERT_TRUE(input->enabledFormat().has_value());
    EXPECT_EQ(input->enabledFormat()->width, 1280);
    // The display mode pointer may be null, but the place for the answer is required.
    EXPECT_EQ(input->DoesSupportVideoMode(bmdModeHD720p50, bmdFormat8BitYUV, 0, nullptr, nullptr),
              E_POINTER);
    input->Release();
}

TEST_F(DriverEnvironment, AFailingCallFailsAloneAndLeavesItsResultNull) {
    // Runs the capture source's whole sequence against a device whose one call fails.
    struct Results {
        // Steps that are not reached keep S_OK, so a field says something only when the run got
        // that far. After a failing Next, for example, next and deviceNull alone have been filled
        // in.
        HRESULT next = S_OK, modelName = S_OK, query = S_OK, support = S_OK, video = S_OK,
                audio = S_OK, callback = S_OK, start = S_OK, stop = S_OK, disable = S_OK;
        bool deviceNull = false, nameEmpty = false, inputNull = false, displayModeNull = false;
        std::optional<RecordingCallback::Arrival> arrival;
    };
    const auto run = [](DeviceCall failing) {
        DeviceOptions options;
        options.failingCall = failing;
        options.manualDelivery = true;
        // deliverFrame belongs to the concrete class, not to the interface that QueryInterface
        // returns, so the creation callback catches the object here.
        TestSignalInput* created = nullptr;
        options.onInputCreated = [&](TestSignalInput& input) { created = &input; };
        installDriverForTests(DriverConfig{true, {options}});
        Results r;
        IDeckLinkIterator* iterator = CreateDeckLinkIteratorInstance();
        // A non-null start value, here and for the other out pointers below, makes sure that a
        // null seen afterwards was written by the failing call.
        IDeckLink* device = reinterpret_cast<IDeckLink*>(&r);
        r.next = iterator->Next(&device);
        r.deviceNull = device == nullptr;
        if (device == nullptr) {
            iterator->Release();
            return r;
        }
        // Filled beforehand so that an empty name after the call proves that a failing
        // GetModelName clears it.
        std::wstring name = L"stale";
        r.modelName = device->GetModelName(&name);
        r.nameEmpty = name.empty();
        IDeckLinkInput* input = reinterpret_cast<IDeckLinkInput*>(&r);
        r.query = device->QueryInterface(IID_IDeckLinkInput, reinterpret_cast<void**>(&input));
        r.inputNull = input == nullptr;
        if (input != nullptr) {
            BMDDisplayModeSupport support = 0;
            IDeckLinkDisplayMode* displayMode = reinterpret_cast<IDeckLinkDisplayMode*>(&r);
            r.support = input->DoesSupportVideoMode(bmdModeHD1080p25, bmdFormat8BitYUV, 0, &support,
                                                    &displayMode);
            r.displayModeNull = displayMode == nullptr;
            if (displayMode != nullptr) {
                displayMode->Release();
            }
            // The sequence goes on after a failed step, because the point is to see the calls that
            // follow succeed on their own.
            r.video = input->EnableVideoInput(bmdModeHD1080p25, bmdFormat8BitYUV, 0);
            r.audio =
                input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2);
            // Declared in this block so that it outlives the release of the input at the end of
            // the block.
            RecordingCallback callback(input);
            r.callback = input->SetCallback(&callback);
            r.start = input->StartStreams();
            // Without running streams or a callback deliverFrame would return E_FAIL, so the
            // delivery is left out when either of those steps failed.
            if (r.start == S_OK && r.callback == S_OK) {
                EXPECT_EQ(created->deliverFrame(), S_OK);
                r.arrival = callback.arrivals.at(0);
            }
            // Called even when the start failed; stopping streams that do not run returns S_OK,
            // which the table of set-up calls below relies on.
            r.stop = input->StopStreams();
            r.disable = input->DisableVideoInput();
            input->Release();
        }
        device->Release();
        iterator->Release();
        return r;
    };

    const std::size_t before = liveTestSignalObjects();
    // The run without a failure is the yardstick: it shows that the sequence works before the
    // failing runs are judged.
    const Results ok = run(DeviceCall::None);
    EXPECT_EQ(ok.next, S_OK);
    EXPECT_FALSE(ok.nameEmpty);
    EXPECT_FALSE(ok.displayModeNull);
    ASSERT_TRUE(ok.arrival.has_value());
    EXPECT_EQ(ok.arrival->number, 0u);
    // At 25 frames a second each frame carries 48000 / 25 = 1920 sample frames.
    EXPECT_EQ(ok.arrival->sampleFrames, 1920);

    const Results next = run(DeviceCall::Next);
    EXPECT_EQ(next.next, E_FAIL);
    EXPECT_TRUE(next.deviceNull);

    const Results name = run(DeviceCall::GetModelName);
    EXPECT_EQ(name.modelName, E_FAIL);
    EXPECT_TRUE(name.nameEmpty);
    // The capture can go on without a name, as the query still succeeds.
    EXPECT_EQ(name.query, S_OK);

    const Results query = run(DeviceCall::QueryInputInterface);
    EXPECT_EQ(query.modelName, S_OK);
    EXPECT_EQ(query.query, E_FAIL);
    EXPECT_TRUE(query.inputNull);

    const Results support = run(DeviceCall::DoesSupportVideoMode);
    EXPECT_EQ(support.support, E_FAIL);
    EXPECT_TRUE(support.displayModeNull);
    // Only the question fails; the mode itself can still be enabled.
    EXPECT_EQ(support.video, S_OK);

    // The set-up calls: only the named one fails.
    const std::pair<DeviceCall, HRESULT Results::*> setUpCalls[] = {
        {DeviceCall::EnableVideoInput, &Results::video},
        {DeviceCall::EnableAudioInput, &Results::audio},
        {DeviceCall::SetCallback, &Results::callback},
        {DeviceCall::StartStreams, &Results::start},
        {DeviceCall::StopStreams, &Results::stop},
        {DeviceCall::DisableVideoInput, &Results::disable},
    };
    for (const auto& [call, field] : setUpCalls) {
        SCOPED_TRACE(static_cast<int>(call));
        const Results r = run(call);
        // Compares each of the six runs with all six results. Of these 36 pairs two are left out,
        // because there one failure has a consequence for another call.
        for (const auto& [otherCall, otherField] : setUpCalls) {
            if (otherCall == DeviceCall::StartStreams && call == DeviceCall::EnableVideoInput) {
                continue; // nothing enabled to stream
            }
            if (otherCall == DeviceCall::DisableVideoInput && call == DeviceCall::StopStreams) {
                continue; // streams still running
            }
            EXPECT_EQ(r.*otherField, otherCall == call ? E_FAIL : S_OK)
                << static_cast<int>(otherCall);
        }
    }

    // The frame is still delivered when its bytes are refused, and the audio packet beside it is
    // not affected.
    const Results frameBytes = run(DeviceCall::GetVideoFrameBytes);
    ASSERT_TRUE(frameBytes.arrival.has_value());
    EXPECT_EQ(frameBytes.arrival->frameBytesResult, E_FAIL);
    EXPECT_TRUE(frameBytes.arrival->frameBytesNull);
    EXPECT_EQ(frameBytes.arrival->packetBytesResult, S_OK);

    const Results packetBytes = run(DeviceCall::GetAudioPacketBytes);
    ASSERT_TRUE(packetBytes.arrival.has_value());
    EXPECT_EQ(packetBytes.arrival->frameBytesResult, S_OK);
    EXPECT_EQ(packetBytes.arrival->packetBytesResult, E_FAIL);
    EXPECT_TRUE(packetBytes.arrival->packetBytesNull);

    // Covers the runs with failures as well: whichever call failed, the sequence released what it
    // had been given, even with the streams still running after a failed stop.
    EXPECT_EQ(liveTestSignalObjects(), before);
}

TEST_F(DriverEnvironment, TheCallLogNamesEveryCallButTheHotPath) {
    auto log = std::make_shared<CallLog>();
    DeviceOptions options;
    options.callLog = log;
    options.manualDelivery = true;
    TestSignalInput* created = nullptr;
    options.onInputCreated = [&](TestSignalInput& input) { created = &input; };
    Opened opened = openFirstDevice(options);
    std::wstring name;
    // The results of these calls are not checked, since only the entries they leave matter here.
    opened.device->GetModelName(&name);
    BMDDisplayModeSupport support = 0;
    opened.input->DoesSupportVideoMode(bmdModeNTSCp, bmdFormat8BitYUV, 0, &support, nullptr);
    opened.input->EnableVideoInput(bmdModeNTSCp, bmdFormat8BitYUV, 0);
    opened.input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2);
    RecordingCallback callback(opened.input);
    opened.input->SetCallback(&callback);
    opened.input->StartStreams();
    // Runs the callback, which asks for the waiting count and the bytes of frame and packet; none
    // of this may appear in the list below.
    created->deliverFrame();
    std::uint32_t waiting = 0;
    // A direct call from outside the callback, to show that the missing entry does not depend on
    // where the call is made.
    opened.input->GetAvailableVideoFrameCount(&waiting);
    opened.input->StopStreams();
    opened.input->DisableVideoInput();
    opened.input->DisableAudioInput();
    opened.input->Release();
    opened.device->Release();
    opened.iterator->Release();
    // The comparison is exact and in order, so a call logged twice or an extra entry would fail as
    // surely as a missing one.
    EXPECT_EQ(log->entries(),
              (std::vector<std::string>{"Next", "QueryInterface(IID_IDeckLinkInput)",
                                        "GetModelName", "DoesSupportVideoMode", "EnableVideoInput",
                                        "EnableAudioInput", "SetCallback", "StartStreams",
                                        "StopStreams", "DisableVideoInput", "DisableAudioInput",
                                        "Release(input)", "Release(device)", "Release(iterator)"}));
    EXPECT_TRUE(log->contains("StartStreams"));
    EXPECT_FALSE(log->contains("GetAvailableVideoFrameCount"));
    // Empties the log that the objects shared; the test still owns it after they have all been
    // released.
    log->clear();
    EXPECT_TRUE(log->entries().empty());
}

} // namespace
} // namespace lumo::decklink
