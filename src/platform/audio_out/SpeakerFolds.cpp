#include "platform/audio_out/SpeakerFolds.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lumo::audio_out {

namespace {

enum Speaker { kFL, kFR, kFC, kLFE, kBL, kBR, kBC, kSL, kSR, kNone };

// The speakers of each layout in SDL's order, by channel count (index 0 and 1 unused: mono is
// made from the stereo fold).
constexpr std::array<std::array<Speaker, 8>, 9> kLayouts = {{
    {},
    {},
    {kFL, kFR, kNone, kNone, kNone, kNone, kNone, kNone},
    {kFL, kFR, kLFE, kNone, kNone, kNone, kNone, kNone},
    {kFL, kFR, kBL, kBR, kNone, kNone, kNone, kNone},
    {kFL, kFR, kLFE, kBL, kBR, kNone, kNone, kNone},
    {kFL, kFR, kFC, kLFE, kBL, kBR, kNone, kNone},
    {kFL, kFR, kFC, kLFE, kBC, kSL, kSR, kNone},
    {kFL, kFR, kFC, kLFE, kBL, kBR, kSL, kSR},
}};

// The stream kinds, in the order of SpeakerFolds' table, with the speaker each of their
// channels is meant for (the rear pair of a stream is the back pair of a device).
constexpr int kStreamChannels[3] = {2, 4, 6};
constexpr Speaker kStreamSpeakers[3][6] = {
    {kFL, kFR},
    {kFL, kFR, kBL, kBR},
    {kFL, kFR, kFC, kLFE, kBL, kBR},
};

// -3 dB: the weight of a channel folded into a speaker of its side beside that speaker's own.
const float kFoldWeight = static_cast<float>(1.0 / std::sqrt(2.0));

int find(const std::array<Speaker, 8>& layout, Speaker speaker) {
    const auto at = std::find(layout.begin(), layout.end(), speaker);
    return at == layout.end() ? -1 : static_cast<int>(at - layout.begin());
}

} // namespace

SpeakerFolds SpeakerFolds::forSpeakers(int speakers) {
    SpeakerFolds folds = gainsFor(speakers);
    for (int k = 0; k < 3; ++k) {
        Taps& taps = folds.taps_[k];
        for (int s = 0; s < folds.speakers_; ++s) {
            for (int c = 0; c < kStreamChannels[k]; ++c) {
                if (folds.gains_[k][s][c] != 0.0f) {
                    taps.taps[taps.count++] = Tap{s, c, folds.gains_[k][s][c]};
                }
            }
        }
    }
    return folds;
}

SpeakerFolds SpeakerFolds::gainsFor(int speakers) {
    SpeakerFolds folds;
    folds.speakers_ = std::clamp(speakers, 1, kMaxSpeakers);
    if (folds.speakers_ == 1) {
        // Mono: the mean of the two sides of the stereo fold, whose gains each sum to 1.
        const SpeakerFolds stereo = gainsFor(2);
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < kMaxStreamChannels; ++c) {
                folds.gains_[k][0][c] = (stereo.gains_[k][0][c] + stereo.gains_[k][1][c]) / 2;
            }
        }
        return folds;
    }
    const std::array<Speaker, 8>& layout = kLayouts[folds.speakers_];
    for (int k = 0; k < 3; ++k) {
        float(&g)[kMaxSpeakers][kMaxStreamChannels] = folds.gains_[k];
        for (int c = 0; c < kStreamChannels[k]; ++c) {
            const Speaker meant = kStreamSpeakers[k][c];
            if (const int own = find(layout, meant); own >= 0) {
                g[own][c] = 1.0f;
            } else if (meant == kBL || meant == kBR) {
                // A rear channel goes to the side speaker of its side where there is one, else
                // into the front speaker of its side.
                const int side = find(layout, meant == kBL ? kSL : kSR);
                if (side >= 0) {
                    g[side][c] = 1.0f;
                } else {
                    g[find(layout, meant == kBL ? kFL : kFR)][c] = kFoldWeight;
                }
            } else if (meant == kFC) {
                g[find(layout, kFL)][c] = kFoldWeight;
                g[find(layout, kFR)][c] = kFoldWeight;
            }
            // The LFE channel has no place without an LFE speaker: it is left out.
        }
        // Normalised: the gains into one speaker sum to at most 1.
        for (int s = 0; s < folds.speakers_; ++s) {
            float sum = 0.0f;
            for (int c = 0; c < kStreamChannels[k]; ++c) {
                sum += g[s][c];
            }
            if (sum > 1.0f) {
                for (int c = 0; c < kStreamChannels[k]; ++c) {
                    g[s][c] /= sum;
                }
            }
        }
    }
    return folds;
}

} // namespace lumo::audio_out
