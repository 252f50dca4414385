// Input (the controlling thread, when the driver reads its configuration). What a media device
// opens: the text after "media:" in a LUMO_DEVICES entry, parsed.
//
//   entry   = "media:" source { " " option }
//   source  = location | format ":" location
//   option  = "loop=" ("0" | "1")            play a file again from its start when it ends
//           | "live=" ("0" | "1")            force live delivery (as frames arrive) or paced
//                                            delivery (on the mode's clock); default: found
//                                            out when the source is opened
//           | "scan=" ("auto" | "progressive" | "tff" | "bff")
//                                            how the pictures' lines lie in time: as each
//                                            picture says (default), never interlaced, or
//                                            interlaced with the top or bottom field first
//           | "audio=" source                the sound from a separate input
//           | "audio." name "=" value        an option for the separate audio input
//           | name "=" value                 an option for the video input
//
// Words are separated by spaces; a word may be put in double quotes to hold spaces
// ("media:\"My Videos/a.mkv\" loop=1"). A location is a file path or a URL (udp://, srt://,
// rtmp://, http://...). A format prefix names an input format or device of libavformat and
// libavdevice (v4l2, alsa, pulse, mpegts...) and is recognised only when it names one and the
// location after it does not start with "//" (so "udp://..." stays a URL). Input options go to
// the demuxer, the device or the protocol as FFmpeg names them (video_size, framerate,
// input_format, fflags, rw_timeout...). ';' cannot appear in an entry: it separates entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::decklink {

struct MediaInputSpec {
    std::string text;     // the source as written, for messages
    std::string format;   // input format or device; empty: found out by probing
    std::string location; // path, URL or device name
    std::vector<std::pair<std::string, std::string>> options; // in the order written
};

// How a source's pictures are scanned (scan=): as each says, or as the user knows better.
enum class MediaScan { Auto, Progressive, TopFieldFirst, BottomFieldFirst };

struct MediaSpec {
    std::string text; // the whole spec as written
    MediaInputSpec video;
    std::optional<MediaInputSpec> audio;
    bool loop = false;
    std::optional<bool> live;
    MediaScan scan = MediaScan::Auto;
};

struct MediaSpecResult {
    std::optional<MediaSpec> spec;
    std::string error; // why the text is not a spec, when spec is empty
};

// Parses the arguments of a "media:" entry. knownFormat says whether a name is an input format
// or device (the device passes libavformat's lookup; tests pass their own).
MediaSpecResult parseMediaSpec(std::string_view text, bool (*knownFormat)(const std::string&));

// Is the name an input format or input device of this FFmpeg build?
bool isKnownInputFormat(const std::string& name);

// The device's model name for the "Found ... capture hardware." line.
std::wstring mediaModelName(const MediaSpec& spec);

} // namespace lumo::decklink
