// Whether a live source has a signal, as the user is told: one change of state at a time, the
// reader's reason where it gave one, and nothing more for a source that keeps failing the same
// way or comes and goes faster than the picture timeout.
#include "platform/decklink/media/MediaSignal.h"

#include <gtest/gtest.h>

namespace lumo::decklink {
namespace {

constexpr std::int64_t ms = 1000000;
constexpr std::int64_t kTimeout = 1250 * ms;
using Change = MediaSignal::Change;

TEST(MediaSignal, OpenedAtStartUpItWaitsForItsFirstPictureThenLosesAndRegainsIt) {
    MediaSignal signal(kTimeout);
    signal.start(0, std::nullopt);
    EXPECT_TRUE(signal.hasSignal()) << "waiting, not yet without signal";
    EXPECT_EQ(signal.picture(100 * ms), Change::None);
    EXPECT_EQ(signal.tick(1000 * ms), Change::None);
    EXPECT_EQ(signal.deadlineNs(), 100 * ms + kTimeout);

    // The reader stalls: its reason is kept until the timeout decides.
    EXPECT_EQ(signal.failed("nothing arrived for 1 s", false), Change::Lost);
    EXPECT_FALSE(signal.hasSignal());
    EXPECT_EQ(signal.reason(), "nothing arrived for 1 s");
    EXPECT_EQ(signal.deadlineNs(), INT64_MAX);
    // Reopening fails again and again: said once, the reason follows the last failure.
    EXPECT_EQ(signal.failed("Connection refused", false), Change::ReasonChanged);
    EXPECT_EQ(signal.failed("Connection refused", false), Change::None);
    EXPECT_EQ(signal.tick(9000 * ms), Change::None);
    EXPECT_EQ(signal.picture(9100 * ms), Change::Back);
    EXPECT_TRUE(signal.hasSignal());
}

TEST(MediaSignal, AStreamThatEndsLosesItsSignalOnlyWhenNoPictureFollows) {
    MediaSignal signal(kTimeout);
    signal.start(0, std::nullopt);
    signal.picture(10 * ms);
    // An image sequence played over: it ends, and comes again before the timeout.
    EXPECT_EQ(signal.failed("the stream ended", true), Change::None);
    EXPECT_EQ(signal.picture(500 * ms), Change::None);
    EXPECT_EQ(signal.failed("the stream ended", true), Change::None);
    EXPECT_EQ(signal.tick(1000 * ms), Change::None);
    // A pipe whose writer has gone: no picture follows, and its reason is the one said.
    EXPECT_EQ(signal.tick(500 * ms + kTimeout), Change::Lost);
    EXPECT_EQ(signal.reason(), "the stream ended");
}

TEST(MediaSignal, WithoutAReasonTheTimeoutSaysWhatItSaw) {
    struct Case {
        const char* name;
        bool pictureFirst;
        Change change;
        const char* reason;
    };
    const Case cases[] = {
        {"pictures that stop", true, Change::Lost, "its pictures stopped"},
        {"a stream that never shows a picture", false, Change::NeverCame, "none decoded yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaSignal signal(kTimeout);
        signal.start(0, std::nullopt);
        if (c.pictureFirst) {
            signal.picture(0);
        }
        EXPECT_EQ(signal.tick(kTimeout - 1), Change::None);
        EXPECT_EQ(signal.tick(kTimeout), c.change);
        EXPECT_EQ(signal.reason(), c.reason);
        EXPECT_EQ(signal.tick(10 * kTimeout), Change::None) << "said once";
    }
}

TEST(MediaSignal, ASourceAbsentAtStartUpArrivesRatherThanComesBack) {
    MediaSignal signal(kTimeout);
    signal.start(0, std::string("nothing arrived in time"));
    EXPECT_FALSE(signal.hasSignal());
    EXPECT_EQ(signal.reason(), "nothing arrived in time");
    EXPECT_EQ(signal.failed("nothing arrived in time", false), Change::None);
    EXPECT_EQ(signal.picture(8000 * ms), Change::Arrived);
    EXPECT_EQ(signal.failed("Connection reset by peer", false), Change::Lost);
    EXPECT_EQ(signal.picture(9000 * ms), Change::Back);
}

} // namespace
} // namespace lumo::decklink
