// The frames of an ADTS stream found again by their headers (see the header).
#include "platform/decklink/media/MediaAdts.h"

#include <algorithm>
#include <iterator>

namespace lumo::decklink {

namespace {

constexpr std::array<int, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};

} // namespace

int AdtsFrames::sampleRate(const std::uint8_t* header) {
    return kRates[(header[2] >> 2) & 0x0F];
}

std::int64_t AdtsFrames::frameSamples(const std::uint8_t* header) {
    // One to four raw data blocks.
    return ((header[6] & 0x03) + 1) * static_cast<std::int64_t>(kSamplesPerBlock);
}

std::size_t AdtsFrames::frameLength(const std::uint8_t* data, std::size_t size) {
    if (size < kHeaderBytes || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0 ||
        ((data[2] >> 2) & 0x0F) >= kRates.size()) {
        return 0;
    }
    const std::size_t length = (static_cast<std::size_t>(data[3] & 0x03) << 11) |
                               (static_cast<std::size_t>(data[4]) << 3) |
                               (static_cast<std::size_t>(data[5]) >> 5);
    // A header with a checksum is two bytes longer.
    const std::size_t header = (data[1] & 0x01) != 0 ? kHeaderBytes : kHeaderBytes + 2;
    return length >= header ? length : 0;
}

AdtsFrames::AdtsFrames() {
    held_.reserve(kMaxHeld);
    marks_.reserve(kMaxMarks);
}

void AdtsFrames::learn(const std::uint8_t* header) {
    // The fixed header: version, layer and checksum flag; profile, rate and layout; the
    // original and home bits.
    fixed_ = {header[1], header[2], static_cast<std::uint8_t>(header[3] & 0xF0)};
    learnt_ = true;
}

bool AdtsFrames::sharesHeader(const std::uint8_t* data) const {
    return learnt_ && data[0] == 0xFF && data[1] == fixed_[0] && data[2] == fixed_[1] &&
           (data[3] & 0xF0) == fixed_[2];
}

bool AdtsFrames::wholeFrame(const std::uint8_t* data, std::size_t size) const {
    return size >= kHeaderBytes && sharesHeader(data) && frameLength(data, size) == size;
}

void AdtsFrames::dropFront(std::size_t count) {
    count = std::min(count, held_.size());
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
    at_ -= std::min(at_, count);
    // The last mark at or before the new front stays, at it.
    std::size_t kept = 0;
    while (kept + 1 < marks_.size() && marks_[kept + 1].from <= count) {
        ++kept;
    }
    marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(kept));
    for (Mark& mark : marks_) {
        mark.from -= std::min(mark.from, count);
    }
}

void AdtsFrames::add(const std::uint8_t* data, std::size_t size, std::int64_t pts) {
    // What was searched past goes; of a packet longer than can be held, its end stays.
    dropFront(at_);
    if (size > kMaxHeld) {
        data += size - kMaxHeld;
        size = kMaxHeld;
    }
    if (held_.size() + size > kMaxHeld) {
        dropFront(held_.size() + size - kMaxHeld);
    }
    if (marks_.size() == kMaxMarks) {
        // The first stays: the frame the search stands at may have begun in it.
        marks_.erase(marks_.begin() + 1);
    }
    marks_.push_back(Mark{held_.size(), pts, 0});
    held_.insert(held_.end(), data, data + size);
}

bool AdtsFrames::next(Frame& frame) {
    while (at_ + kHeaderBytes <= held_.size()) {
        const std::uint8_t* begin = held_.data() + at_;
        const std::size_t length = sharesHeader(begin) ? frameLength(begin, kHeaderBytes) : 0;
        if (length == 0) {
            ++at_;
            continue;
        }
        if (at_ + length > held_.size()) {
            return false; // whole once more bytes come
        }
        // The packet the header came in: the last that begins at or before it.
        auto mark = marks_.rbegin();
        while (std::next(mark) != marks_.rend() && mark->from > at_) {
            ++mark;
        }
        frame = Frame{begin, length, mark->pts, mark->offset, frameSamples(begin)};
        mark->offset += frame.samples;
        at_ += length;
        return true;
    }
    return false;
}

void AdtsFrames::clear() {
    held_.clear();
    marks_.clear();
    at_ = 0;
}

} // namespace lumo::decklink
