// The frames of an ADTS stream (AAC as transport streams carry it) found again by their headers
// when its packets have lost their bounds. A datagram lost from a stream leaves the
// demultiplexer's parser cutting the sound in the wrong places, and it can stay out of step for a
// long while: a stretch of frames alike (a steady tone, silence) can hold a false header at the
// same place of each, and the parser follows it from one to the next. Here a frame begins with
// the part of the header every frame of the stream shares (codec version, profile, rate, layout),
// which the data itself holds by chance once in some billions of places, and is handed on only
// when it is whole.
//
// No FFmpeg: bytes in, frames out. Not thread-safe: one owner (the thread that decodes the sound).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumo::decklink {

class AdtsFrames {
public:
    static constexpr std::size_t kHeaderBytes = 7;
    static constexpr std::size_t kSamplesPerBlock = 1024;
    // Held at the most: the longest frame twice over, so that one whole frame always fits.
    static constexpr std::size_t kMaxHeld = 16 * 1024;
    // A packet without a timestamp.
    static constexpr std::int64_t kNoTime = INT64_MIN;

    // The length of the frame whose ADTS header begins data, or 0 when data does not begin with
    // one (or is shorter than a header).
    static std::size_t frameLength(const std::uint8_t* data, std::size_t size);
    // Sample frames in the frame whose header begins data, and their rate.
    static std::int64_t frameSamples(const std::uint8_t* header);
    static int sampleRate(const std::uint8_t* header);

    AdtsFrames();

    // The stream's header, from a frame it decoded: from now on only frames that share it count.
    void learn(const std::uint8_t* header);
    bool learnt() const { return learnt_; }
    // Whether data is exactly one frame of the stream, as a parser in step cuts them.
    bool wholeFrame(const std::uint8_t* data, std::size_t size) const;

    // A frame found: its bytes (valid until the next add or clear), and its time: offset sample
    // frames after pts (kNoTime when no packet said); samples long.
    struct Frame {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::int64_t pts = kNoTime;
        std::int64_t offset = 0;
        std::int64_t samples = 0;
    };
    // The bytes of a packet stamped pts (kNoTime: none). A frame is timed from the stamp of the
    // packet its header came in and the frames found before it there.
    void add(const std::uint8_t* data, std::size_t size, std::int64_t pts);
    // The next whole frame; false when there is none yet (what may begin one is kept).
    bool next(Frame& frame);
    // Forgets what is held: the packets have their bounds again.
    void clear();

private:
    bool sharesHeader(const std::uint8_t* data) const;

    // Drops the first count bytes held.
    void dropFront(std::size_t count);

    std::vector<std::uint8_t> held_;
    std::size_t at_ = 0; // where the search goes on in held_
    // Where the bytes of each packet held begin, its stamp, and the sample frames of the frames
    // found in it so far. With more packets than marks, the second oldest goes (its frames are
    // timed from the one before).
    struct Mark {
        std::size_t from = 0;
        std::int64_t pts = kNoTime;
        std::int64_t offset = 0;
    };
    static constexpr std::size_t kMaxMarks = 32;
    std::vector<Mark> marks_;
    std::array<std::uint8_t, 3> fixed_{};
    bool learnt_ = false;
};

} // namespace lumo::decklink
