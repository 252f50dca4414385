// A static text rewritten on one thread (as the audio statistics are, on the capture thread)
// while another reads it the way the console's draw does: every read sees one whole text.
#include "text/StaticText.h"

#include <atomic>
#include <barrier>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumo {
namespace {

// Texts of very different lengths, so that replacing one reallocates; each is one character
// repeated, so a read that mixed two texts or caught one half-written shows.
std::vector<std::string> texts() {
    return {std::string(3, 'a'), std::string(200, 'b'), "", std::string(4000, 'c'),
            std::string(17, 'd')};
}

bool isOneOfTheTexts(const std::string& s) {
    if (s.empty()) {
        return true;
    }
    for (const std::string& t : texts()) {
        if (!t.empty() && s.size() == t.size() && s.find_first_not_of(t[0]) == std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(StaticTextThreads, ReadsDuringRewritesSeeWholeTexts) {
    const auto text = std::make_shared<StaticText>(25.0f, 300.0f);
    const std::vector<std::string> all = texts();
    constexpr int kWrites = 20000;
    std::atomic<bool> writing{true};
    std::barrier start(2);

    std::thread writer([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kWrites; ++i) {
            text->setText(all[static_cast<std::size_t>(i) % all.size()]);
        }
        writing.store(false, std::memory_order_release);
    });

    // The console's reader: a copy into storage reused from frame to frame, then the copy is
    // used twice (measured, then drawn); plus the plain read.
    start.arrive_and_wait();
    std::string frameCopy;
    int reads = 0;
    int torn = 0;
    while (writing.load(std::memory_order_acquire) || reads < 1000) {
        text->copyText(frameCopy);
        const std::string again = text->text();
        torn += isOneOfTheTexts(frameCopy) ? 0 : 1;
        torn += isOneOfTheTexts(again) ? 0 : 1;
        ++reads;
    }
    writer.join();

    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(text->text(), all[(kWrites - 1) % all.size()]);
    EXPECT_EQ(text->x, 25.0f);
    EXPECT_EQ(text->y, 300.0f);
}

} // namespace
} // namespace lumo
