// Decoding and conversion (decoder thread): whether a live source has a signal, as the user
// sees it. A source has a signal while pictures come; it loses it when none has come for
// kNoPictureNs (the reader's reason for stopping, if it gave one, is the reason), and at once when
// the reader reports a break other than the stream's plain end. A source that was not there at
// start-up starts without signal. Each change of state is one event; a source that keeps failing
// in the same way, or keeps coming and going faster than the picture timeout, says nothing more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace lumo::decklink {

class MediaSignal {
public:
    enum class State { Waiting, Signal, NoSignal };
    enum class Change {
        None,
        Lost,         // it had a signal: pictures came, and stopped
        NeverCame,    // it was opened at start-up, and no picture came
        Back,         // a signal again, after it had one
        Arrived,      // a signal for the first time, after starting without
        ReasonChanged // still no signal, for another reason
    };

    // noPictureNs: how long without a picture means no signal.
    explicit MediaSignal(std::int64_t noPictureNs)
        : noPictureNs_(noPictureNs) {}

    // At the start of the streams: opened by the set-up (waiting for its first picture), or
    // absent for reason.
    void start(std::int64_t nowNs, const std::optional<std::string>& absentReason) {
        lastPictureNs_ = nowNs;
        if (absentReason) {
            state_ = State::NoSignal;
            reason_ = *absentReason;
        } else {
            state_ = State::Waiting;
        }
    }

    Change picture(std::int64_t nowNs) {
        lastPictureNs_ = nowNs;
        pendingReason_.reset();
        const State was = state_;
        state_ = State::Signal;
        if (was != State::NoSignal) {
            hadSignal_ = true;
            return Change::None;
        }
        const Change change = hadSignal_ ? Change::Back : Change::Arrived;
        hadSignal_ = true;
        return change;
    }

    // The reader could not open the source, or it stopped (streamEnded: it came to its end
    // rather than breaking).
    Change failed(const std::string& reason, bool streamEnded) {
        if (state_ == State::NoSignal) {
            if (reason == reason_) {
                return Change::None;
            }
            reason_ = reason;
            return Change::ReasonChanged;
        }
        // A stream that ends may come again at once (a sequence played over): the picture
        // timeout decides. A break is a loss now.
        pendingReason_ = reason;
        return streamEnded ? Change::None : lose();
    }

    // When tick must next be called: the picture timeout.
    std::int64_t deadlineNs() const {
        return state_ == State::NoSignal ? INT64_MAX : lastPictureNs_ + noPictureNs_;
    }

    Change tick(std::int64_t nowNs) {
        if (state_ == State::NoSignal || nowNs < lastPictureNs_ + noPictureNs_) {
            return Change::None;
        }
        return lose();
    }

    State state() const { return state_; }
    bool hasSignal() const { return state_ != State::NoSignal; }
    // Why there is no signal.
    const std::string& reason() const { return reason_; }

private:
    Change lose() {
        const Change change = state_ == State::Signal ? Change::Lost : Change::NeverCame;
        state_ = State::NoSignal;
        reason_ = pendingReason_.value_or(change == Change::Lost ? "its pictures stopped"
                                                                 : "none decoded yet");
        pendingReason_.reset();
        return change;
    }

    const std::int64_t noPictureNs_;
    State state_ = State::Waiting;
    bool hadSignal_ = false;
    std::int64_t lastPictureNs_ = 0;
    std::string reason_;
    std::optional<std::string> pendingReason_; // the reader's, before the timeout decides
};

} // namespace lumo::decklink
