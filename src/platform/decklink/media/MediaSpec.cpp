// Input: parsing a media entry (controlling thread).
#include "platform/decklink/media/MediaSpec.h"

#include <algorithm>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

#include <mutex>

namespace lumo::decklink {
namespace {

// The words of the text: separated by spaces or tabs, double quotes keep spaces inside a word
// and are themselves dropped. Nothing on an unterminated quote.
std::optional<std::vector<std::string>> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
            // Setting inWord on the quote itself makes an empty pair of quotes a word of its own
            // instead of nothing. Quotes may also open in the middle of a word: audio="My
            // Clips/a.wav" comes out as the single word audio=My Clips/a.wav.
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord) {
                words.push_back(std::move(word));
                // A moved-from string has no guaranteed content, so it is emptied before the next
                // word is collected.
                word.clear();
                inWord = false;
            }
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (quoted) {
        return std::nullopt;
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

// Splits at the first colon only, so alsa:hw:1,0 becomes format alsa and location hw:1,0 when
// knownFormat accepts alsa. If the prefix is refused, the whole source stays the location and
// format stays empty. The text member keeps the prefix in either case.
MediaInputSpec inputFromSource(const std::string& source, bool (*knownFormat)(const std::string&)) {
    MediaInputSpec input;
    input.text = source;
    input.location = source;
    const std::size_t colon = source.find(':');
    if (colon != std::string::npos && colon > 0) {
        const std::string prefix = source.substr(0, colon);
        const std::string rest = source.substr(colon + 1);
        // The slashes are tested first, so knownFormat is not asked about the scheme of a URL. A
        // rest shorter than two characters, even an empty one, simply compares unequal.
        if (rest.compare(0, 2, "//") != 0 && knownFormat(prefix)) {
            input.format = prefix;
            input.location = rest;
        }
    }
    return input;
}

// Three outcomes: the caller tests the optional itself for a malformed value and only then reads
// the switch, so "0" must not be confused with an empty result.
std::optional<bool> parseSwitch(const std::string& value) {
    if (value == "1") {
        return true;
    }
    if (value == "0") {
        return false;
    }
    return std::nullopt;
}

// One code point at a time; a malformed byte becomes U+FFFD.
std::wstring wideFromUtf8(std::string_view text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80           ? 1
                           : (lead >> 5) == 0x6  ? 2
                           : (lead >> 4) == 0xE  ? 3
                           : (lead >> 3) == 0x1E ? 4
                                                 : 0;
        // Length 0 means a stray continuation byte or an impossible lead byte. The second test
        // catches a sequence cut off by the end of the text, so the loop below cannot read past
        // it.
        if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07
        // for 4. The bytes C3 A9 give 3, then 3 * 64 + 0x29 = 0xE9.
        std::uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
        bool valid = true;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            valid = valid && (next >> 6) == 0x2;
            code = (code << 6) | (next & 0x3Fu);
        }
        out.push_back(valid ? static_cast<wchar_t>(code) : L'\uFFFD');
        // After a broken sequence only the lead byte is skipped, so what follows is decoded
        // afresh: C3 41 gives U+FFFD and then "A".
        i += valid ? static_cast<std::size_t>(length) : 1;
    }
    return out;
}

} // namespace

// The first word is the source and each later word an option. The first error ends parsing and
// returns no spec. When loop, live, scan or audio is repeated, the last one wins, while input
// options are all kept in order.
MediaSpecResult parseMediaSpec(std::string_view text, bool (*knownFormat)(const std::string&)) {
    const std::optional<std::vector<std::string>> words = splitWords(text);
    if (!words) {
        return {std::nullopt, "a double quote is not closed"};
    }
    if (words->empty() || words->front().empty()) {
        return {std::nullopt, "no source is named (media:FILE-OR-URL)"};
    }
    MediaSpec spec;
    spec.text = std::string(text);
    spec.video = inputFromSource(words->front(), knownFormat);
    std::vector<std::pair<std::string, std::string>> audioOptions;
    for (std::size_t i = 1; i < words->size(); ++i) {
        const std::string& word = (*words)[i];
        // Only the first equals sign separates, so a value may itself contain one. A word that
        // starts with it has no name and is refused.
        const std::size_t equals = word.find('=');
        if (equals == std::string::npos || equals == 0) {
            return {std::nullopt, "option \"" + word + "\" is not NAME=VALUE"};
        }
        const std::string name = word.substr(0, equals);
        const std::string value = word.substr(equals + 1);
        if (name == "loop" || name == "live") {
            const std::optional<bool> on = parseSwitch(value);
            if (!on) {
                return {std::nullopt, name + " is 0 or 1, not \"" + value + "\""};
            }
            if (name == "loop") {
                spec.loop = *on;
            } else {
                spec.live = *on;
            }
        } else if (name == "scan") {
            static constexpr std::pair<std::string_view, MediaScan> kScans[] = {
                {"auto", MediaScan::Auto},
                {"progressive", MediaScan::Progressive},
                {"tff", MediaScan::TopFieldFirst},
                {"bff", MediaScan::BottomFieldFirst}};
            const auto found = std::find_if(std::begin(kScans), std::end(kScans),
                                            [&](const auto& scan) { return scan.first == value; });
            if (found == std::end(kScans)) {
                return {std::nullopt,
                        "scan is auto, progressive, tff or bff, not \"" + value + "\""};
            }
            spec.scan = found->second;
        } else if (name == "audio") {
            if (value.empty()) {
                return {std::nullopt, "audio= names no source"};
            }
            spec.audio = inputFromSource(value, knownFormat);
        } else if (name.rfind("audio.", 0) == 0) {
            if (name.size() == 6) {
                return {std::nullopt, "option \"" + word + "\" names no audio option"};
            }
            // Held aside because audio= may come later in the text, and assigning spec.audio there
            // replaces the whole input, options included.
            audioOptions.emplace_back(name.substr(6), value);
        } else {
            spec.video.options.emplace_back(name, value);
        }
    }
    if (!audioOptions.empty()) {
        if (!spec.audio) {
            return {std::nullopt, "audio.* options need a separate audio input (audio=...)"};
        }
        spec.audio->options = std::move(audioOptions);
    }
    return {std::move(spec), {}};
}

// Device formats are found by name only after avdevice has registered them, so registration comes
// before the lookup; call_once keeps it to a single run even with concurrent callers.
bool isKnownInputFormat(const std::string& name) {
    static std::once_flag devices;
    std::call_once(devices, [] { avdevice_register_all(); });
    return av_find_input_format(name.c_str()) != nullptr;
}

std::wstring mediaModelName(const MediaSpec& spec) {
    std::wstring name = L"Media \"" + wideFromUtf8(spec.video.text) + L"\"";
    if (spec.audio) {
        name += L" with audio \"" + wideFromUtf8(spec.audio->text) + L"\"";
    }
    return name;
}

} // namespace lumo::decklink
