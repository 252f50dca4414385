// The capture-card interfaces Lumo talks to: COM-shaped, reference-counted objects with result
// codes, as a capture driver exposes them. Only what the capture source calls is here.
//
// Object lifetime follows COM: a reference handed out by Next, QueryInterface or the iterator
// factory belongs to the caller, who gives it back with Release.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumo::decklink {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// Interface identifiers. Only identity matters here, so an enumeration stands in for GUIDs.
enum class REFIID : std::uint32_t {
    IID_IUnknown = 1,
    IID_IDeckLinkIterator,
    IID_IDeckLink,
    IID_IDeckLinkInput,
    IID_IDeckLinkInputCallback,
    IID_IDeckLinkSourceStatus,
};
using enum REFIID;

// A four-character code: the 32-bit value whose bytes, from the most significant, are a, b, c, d.
constexpr std::uint32_t fourCC(char a, char b, char c, char d) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d));
}

using BMDDisplayMode = std::uint32_t;
inline constexpr BMDDisplayMode bmdModeHD720p60 = fourCC('h', 'p', '6', '0');
inline constexpr BMDDisplayMode bmdModeHD720p5994 = fourCC('h', 'p', '5', '9');
inline constexpr BMDDisplayMode bmdModeHD720p50 = fourCC('h', 'p', '5', '0');
inline constexpr BMDDisplayMode bmdModeHD1080p6000 = fourCC('H', 'p', '6', '0');
inline constexpr BMDDisplayMode bmdModeHD1080p5994 = fourCC('H', 'p', '5', '9');
inline constexpr BMDDisplayMode bmdModeHD1080p50 = fourCC('H', 'p', '5', '0');
inline constexpr BMDDisplayMode bmdModeHD1080p30 = fourCC('H', 'p', '3', '0');
inline constexpr BMDDisplayMode bmdModeHD1080p25 = fourCC('H', 'p', '2', '5');
inline constexpr BMDDisplayMode bmdModePALp = fourCC('p', 'a', 'l', 'p');
inline constexpr BMDDisplayMode bmdModeNTSCp = fourCC('n', 't', 's', 'p');
// Beyond the ten: what consumer cards and consoles send at high resolutions and rates.
inline constexpr BMDDisplayMode bmdMode1440p24 = fourCC('q', 'p', '2', '4');
inline constexpr BMDDisplayMode bmdMode1440p25 = fourCC('q', 'p', '2', '5');
inline constexpr BMDDisplayMode bmdMode1440p30 = fourCC('q', 'p', '3', '0');
inline constexpr BMDDisplayMode bmdMode1440p50 = fourCC('q', 'p', '5', '0');
inline constexpr BMDDisplayMode bmdMode1440p5994 = fourCC('q', 'p', '5', '9');
inline constexpr BMDDisplayMode bmdMode1440p60 = fourCC('q', 'p', '6', '0');
inline constexpr BMDDisplayMode bmdMode4K2160p24 = fourCC('4', 'k', '2', '4');
inline constexpr BMDDisplayMode bmdMode4K2160p25 = fourCC('4', 'k', '2', '5');
inline constexpr BMDDisplayMode bmdMode4K2160p30 = fourCC('4', 'k', '3', '0');
inline constexpr BMDDisplayMode bmdMode4K2160p50 = fourCC('4', 'k', '5', '0');
inline constexpr BMDDisplayMode bmdMode4K2160p5994 = fourCC('4', 'k', '5', '9');
inline constexpr BMDDisplayMode bmdMode4K2160p60 = fourCC('4', 'k', '6', '0');
inline constexpr BMDDisplayMode bmdModeHD720p100 = fourCC('h', 'p', '1', '0');
inline constexpr BMDDisplayMode bmdModeHD720p120 = fourCC('h', 'p', '1', '2');
inline constexpr BMDDisplayMode bmdModeHD720p144 = fourCC('h', 'p', '1', '4');
inline constexpr BMDDisplayMode bmdModeHD1080p100 = fourCC('H', 'p', '1', '0');
inline constexpr BMDDisplayMode bmdModeHD1080p120 = fourCC('H', 'p', '1', '2');
inline constexpr BMDDisplayMode bmdModeHD1080p144 = fourCC('H', 'p', '1', '4');

using BMDPixelFormat = std::uint32_t;
// 8-bit YUV 4:2:2, bytes U Y0 V Y1 for each pair of pixels.
inline constexpr BMDPixelFormat bmdFormat8BitYUV = fourCC('2', 'v', 'u', 'y');
// The other layouts a frame may arrive in (what a frame's GetPlanes describes; the mode is
// always enabled in bmdFormat8BitYUV). Planes follow each other; chroma of 4:2:0 has half the
// rows (rounded up), of 4:2:2 all of them, and half the pixels of a row.
// 8-bit YUV 4:2:2, bytes Y0 U Y1 V for each pair of pixels.
inline constexpr BMDPixelFormat bmdFormat8BitYUYV = fourCC('y', 'u', 'v', '2');
// 8-bit 4:2:0: a luma plane, then one plane of interleaved U V pairs.
inline constexpr BMDPixelFormat bmdFormatNV12 = fourCC('N', 'V', '1', '2');
// 10-bit 4:2:0 as NV12 with 16-bit little-endian samples, the code in the high 10 bits.
inline constexpr BMDPixelFormat bmdFormatP010 = fourCC('P', '0', '1', '0');
// 8-bit planar 4:2:2 and 4:2:0: luma, U, V planes.
inline constexpr BMDPixelFormat bmdFormatI422 = fourCC('I', '4', '2', '2');
inline constexpr BMDPixelFormat bmdFormatI420 = fourCC('I', '4', '2', '0');

// How a frame's YCbCr means its colours, as its source states them.
enum class ColourMatrix : std::uint8_t { bt709, bt601, bt2020 };
enum class ColourTransfer : std::uint8_t { sdr, pq, hlg };
struct FrameColour {
    ColourMatrix matrix = ColourMatrix::bt709;
    bool fullRange = false; // else limited range (16-235 luma, 16-240 chroma, scaled for 10 bits)
    ColourTransfer transfer = ColourTransfer::sdr;

    bool operator==(const FrameColour&) const = default;
};

// Where a frame's picture lies: its layout, colour and up to three planes (unused ones null).
struct FramePlanes {
    BMDPixelFormat format = bmdFormat8BitYUV;
    FrameColour colour;
    const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    long rowBytes[3] = {0, 0, 0};
};

using BMDVideoInputFlags = std::uint32_t;
inline constexpr BMDVideoInputFlags bmdVideoInputFlagDefault = 0;

using BMDDisplayModeSupport = std::uint32_t;
inline constexpr BMDDisplayModeSupport bmdDisplayModeNotSupported = 0;
inline constexpr BMDDisplayModeSupport bmdDisplayModeSupported = 1;
inline constexpr BMDDisplayModeSupport bmdDisplayModeSupportedWithConversion = 2;

using BMDAudioSampleRate = std::uint32_t;
inline constexpr BMDAudioSampleRate bmdAudioSampleRate48kHz = 48000;

using BMDAudioSampleType = std::uint32_t;
inline constexpr BMDAudioSampleType bmdAudioSampleType16bitInteger = 16;

// Times of a stream in units of a time scale (ticks per second) the caller chooses.
using BMDTimeValue = std::int64_t;
using BMDTimeScale = std::int64_t;

using BMDFrameFlags = std::uint32_t;
inline constexpr BMDFrameFlags bmdFrameFlagDefault = 0;
// The frame carries no picture of a source: the input has no signal, and the frame is black.
inline constexpr BMDFrameFlags bmdFrameHasNoInputSource = 0x80000000u;

using BMDVideoInputFormatChangedEvents = std::uint32_t;
using BMDDetectedVideoInputFormatFlags = std::uint32_t;

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Objects are destroyed through Release, never through an interface pointer.
    ~IUnknown() = default;
};

// Describes a display mode; handed to VideoInputFormatChanged and optionally returned by
// DoesSupportVideoMode.
class IDeckLinkDisplayMode : public IUnknown {
public:
    virtual BMDDisplayMode GetDisplayMode() = 0;
    virtual long GetWidth() = 0;
    virtual long GetHeight() = 0;

protected:
    ~IDeckLinkDisplayMode() = default;
};

// One captured video frame. Its bytes are valid only during the callback that carries it.
class IDeckLinkVideoInputFrame : public IUnknown {
public:
    virtual long GetWidth() = 0;
    virtual long GetHeight() = 0;
    virtual long GetRowBytes() = 0;
    virtual BMDPixelFormat GetPixelFormat() = 0;
    virtual HRESULT GetBytes(void** buffer) = 0;
    virtual BMDFrameFlags GetFlags() = 0;
    // When the frame starts in the stream (0 for the first frame since the streams started)
    // and how long it lasts, in units of timeScale ticks per second. frameTime / frameDuration
    // is the device's frame number. E_INVALIDARG for a scale that is not positive. Lock-free.
    virtual HRESULT GetStreamTime(BMDTimeValue* frameTime, BMDTimeValue* frameDuration,
                                  BMDTimeScale timeScale) = 0;
    // The picture as it lies, in whichever layout it arrived (GetPixelFormat's): by default one
    // plane, GetBytes with GetRowBytes, limited-range BT.709. Valid as GetBytes is; no
    // allocation (the capture callback asks it on every frame).
    virtual HRESULT GetPlanes(FramePlanes* planes) {
        if (planes == nullptr) {
            return E_POINTER;
        }
        void* bytes = nullptr;
        if (const HRESULT result = GetBytes(&bytes); result != S_OK) {
            return result;
        }
        *planes = FramePlanes{};
        planes->format = GetPixelFormat();
        planes->planes[0] = static_cast<const std::uint8_t*>(bytes);
        planes->rowBytes[0] = GetRowBytes();
        return S_OK;
    }

protected:
    ~IDeckLinkVideoInputFrame() = default;
};

// The audio that belongs to one video frame: interleaved samples as enabled.
class IDeckLinkAudioInputPacket : public IUnknown {
public:
    virtual long GetSampleFrameCount() = 0;
    virtual HRESULT GetBytes(void** buffer) = 0;

protected:
    ~IDeckLinkAudioInputPacket() = default;
};

// Implemented by the application. The driver calls it on its own thread, one call at a time.
class IDeckLinkInputCallback : public IUnknown {
public:
    virtual HRESULT VideoInputFormatChanged(BMDVideoInputFormatChangedEvents events,
                                            IDeckLinkDisplayMode* newDisplayMode,
                                            BMDDetectedVideoInputFormatFlags detectedFlags) = 0;
    virtual HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame* videoFrame,
                                           IDeckLinkAudioInputPacket* audioPacket) = 0;

protected:
    ~IDeckLinkInputCallback() = default;
};

class IDeckLinkInput : public IUnknown {
public:
    virtual HRESULT DoesSupportVideoMode(BMDDisplayMode mode, BMDPixelFormat format,
                                         BMDVideoInputFlags flags, BMDDisplayModeSupport* support,
                                         IDeckLinkDisplayMode** resultDisplayMode) = 0;
    virtual HRESULT EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat format,
                                     BMDVideoInputFlags flags) = 0;
    virtual HRESULT DisableVideoInput() = 0;
    virtual HRESULT EnableAudioInput(BMDAudioSampleRate sampleRate, BMDAudioSampleType sampleType,
                                     std::uint32_t channelCount) = 0;
    virtual HRESULT DisableAudioInput() = 0;
    virtual HRESULT SetCallback(IDeckLinkInputCallback* callback) = 0;
    virtual HRESULT StartStreams() = 0;
    virtual HRESULT StopStreams() = 0;
    // The display mode of what the source sends now, asked before the video input is enabled
    // (what -mode=auto starts in): S_OK with the mode; S_FALSE with 0 when the device cannot
    // tell now (no signal, a source that is not there, a size or rate no mode has);
    // E_NOTIMPL from a device that never can; E_POINTER.
    virtual HRESULT GetDetectedDisplayMode(BMDDisplayMode* mode) {
        if (mode == nullptr) {
            return E_POINTER;
        }
        *mode = 0;
        return E_NOTIMPL;
    }
    // Number of captured frames queued behind the one being delivered. Lock-free: the capture
    // callback asks it first thing on every frame.
    virtual HRESULT GetAvailableVideoFrameCount(std::uint32_t* availableFrameCount) = 0;

protected:
    ~IDeckLinkInput() = default;
};

// What a device knows of its source, for the user to see.
struct SourceStatus {
    // Empty while the source delivers pictures; otherwise the line the screen shows, naming the
    // source and why nothing comes ("No signal: udp://0.0.0.0:5000 (nothing arrived for 1 s)").
    std::string noSignal;
    // What the source is and how it is delivered, once its first picture has been decoded:
    // "h264 1280x720 50 Hz progressive; live, sound 160 ms behind". Empty before.
    std::string description;
    // The pictures a second the device delivers from the source (a deinterlaced source's field
    // rate when it is shown one field a frame); 0 / 1 while unknown.
    std::uint32_t rateNumerator = 0;
    std::uint32_t rateDenominator = 1;
    bool interlaced = false;     // the source sends fields, which the device deinterlaces
    bool oneFieldAFrame = false; // ... and shows one picture per field
    bool live = false;           // delivered as it arrives (else on the mode's clock)
    // The display mode whose size and rate fit the source best, 0 when none does.
    BMDDisplayMode bestMode = 0;
    // Width / height of the picture as the source means it to be seen (its display aspect), or
    // 0 when it states none.
    double displayAspect = 0.0;

    bool operator==(const SourceStatus&) const = default;
};

// Offered by the input of a device that can say more of its source than its frames do.
// Any thread; the calls never block for long.
class IDeckLinkSourceStatus : public IUnknown {
public:
    // Changes whenever the status changes or a notice is added. Lock-free, so that a caller can
    // ask once per frame.
    virtual std::uint64_t GetStatusGeneration() = 0;
    // The status now, and the notices added since the last call (lines for the user: the
    // source stopped, came back, ended...), oldest first, appended to notices.
    virtual HRESULT GetSourceStatus(SourceStatus* status, std::vector<std::string>* notices) = 0;

protected:
    ~IDeckLinkSourceStatus() = default;
};

class IDeckLink : public IUnknown {
public:
    // The device's model name; the string is the caller's.
    virtual HRESULT GetModelName(std::wstring* modelName) = 0;

protected:
    ~IDeckLink() = default;
};

class IDeckLinkIterator : public IUnknown {
public:
    // The next device (a new reference), or S_FALSE and null when there is none.
    virtual HRESULT Next(IDeckLink** deckLink) = 0;

protected:
    ~IDeckLinkIterator() = default;
};

// Creates the device iterator, or returns null when no capture driver is present. Which devices
// it yields is chosen by the driver registry (DeckLinkDriver.h).
IDeckLinkIterator* CreateDeckLinkIteratorInstance();

} // namespace lumo::decklink
