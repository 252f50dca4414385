// How each kind of stream reaches the speakers of a device: a gain from every channel of the
// stream to every speaker. A stream meets a device of at least its own layout one to one; onto
// fewer speakers it is folded with the standard downmix of ITU-R BS.775 (a centre or rear
// channel joins the front channel of its side at -3 dB, 1/sqrt(2); the LFE channel is left out
// where there is no LFE speaker), normalised so that the gains into any one speaker sum to at
// most 1. A fold therefore never amplifies: full scale on every channel of the stream is at
// most full scale on every speaker, and a stream that carries the same sound on its front and
// rear pairs (the renderer's expanded stereo) plays at exactly the level of that sound on the
// front pair alone.
//
// Speaker layouts follow SDL's channel orders: 1 mono; 2 FL FR; 3 FL FR LFE; 4 FL FR BL BR;
// 5 FL FR LFE BL BR; 6 FL FR FC LFE BL BR; 7 FL FR FC LFE BC SL SR; 8 FL FR FC LFE BL BR SL SR.
// Streams: 2 FL FR; 4 FL FR RL RR; 6 FL FR C LFE RL RR.
#pragma once

namespace lumo::audio_out {

class SpeakerFolds {
public:
    static constexpr int kMaxSpeakers = 8;
    static constexpr int kMaxStreamChannels = 6;

    // The gains for a device of `speakers` channels (1 to 8).
    static SpeakerFolds forSpeakers(int speakers);

    int speakers() const { return speakers_; }
    // The gains of one kind of stream that are not 0, for the mixer: each adds `gain` times
    // `channel` of the stream to `speaker`.
    struct Tap {
        int speaker = 0;
        int channel = 0;
        float gain = 0.0f;
    };
    struct Taps {
        int count = 0;
        Tap taps[kMaxSpeakers * kMaxStreamChannels] = {};
    };
    const Taps& tapsOf(int streamChannels) const { return taps_[indexOf(streamChannels)]; }

private:
    static SpeakerFolds gainsFor(int speakers);
    static int indexOf(int streamChannels) {
        return streamChannels == 2 ? 0 : streamChannels == 4 ? 1 : 2;
    }

    int speakers_ = 0;
    // [stereo, four channels, 5.1][speaker][stream channel]
    float gains_[3][kMaxSpeakers][kMaxStreamChannels] = {};
    Taps taps_[3];
};

} // namespace lumo::audio_out
