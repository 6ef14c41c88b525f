#pragma once
// The shared state of a channel as one of its owning ends holds it (a queue's receiver, a
// broadcast's sender, either end of a watch). Dropping the end closes its side of the channel,
// and so does moving another end over it: the side it held before is closed as if dropped. A
// moved-from end holds nothing and closes nothing.
#include <memory>
#include <utility>

namespace kiv::rt {

template <typename State, void (State::*Close)()>
class ChannelEnd {
  public:
    explicit ChannelEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ChannelEnd(ChannelEnd&&) noexcept = default;
    ChannelEnd& operator=(ChannelEnd&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~ChannelEnd() { close(); }

    State* operator->() const { return state_.get(); }
    // For the events and subscriptions that share the state without owning this end.
    const std::shared_ptr<State>& shared() const { return state_; }

  private:
    void close() {
        if (state_) {
            (state_.get()->*Close)();
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace kiv::rt
