// The queues between the server's threads: a bounded first-in first-out
// channel with counted senders and one receiver, and a one-shot channel of
// one boolean.
//
// A bounded channel is closed for senders once its receiver is gone, and
// for the receiver once every sender is gone and it is empty. Items that
// cannot be sent stay with the sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace roz::mcp {

enum class Offer : std::uint8_t { Queued, Full, Closed };

template <typename T>
class BoundedChannel {
 public:
  BoundedChannel(std::size_t capacity, std::size_t senders) : capacity_(capacity), senders_(senders) {}

  // Without waiting.
  Offer try_send(T& item) {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return Offer::Closed;
    if (items_.size() >= capacity_) return Offer::Full;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return Offer::Queued;
  }

  // Waits for room; Closed once the receiver is gone.
  Offer send(T& item) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
    if (receiver_gone_) return Offer::Closed;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return Offer::Queued;
  }

  // Waits for an item; nothing once every sender is gone and none is left.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  void drop_sender() {
    std::lock_guard lock(mu_);
    if (senders_ > 0) --senders_;
    cv_.notify_all();
  }

  // Drops what is queued; later sends are refused.
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      dropped.swap(items_);
      cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  const std::size_t capacity_;
  std::size_t senders_;
  bool receiver_gone_ = false;
};

// One boolean from one thread to another; the sender that goes without
// sending closes the channel.
class OneShot {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> value;
    bool closed = false;
  };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }
    explicit operator bool() const { return state_ != nullptr; }

    void send(bool value) {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mu);
        state_->value = value;
        state_->closed = true;
      }
      state_->cv.notify_all();
      state_.reset();
    }

   private:
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
      }
      state_->cv.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  // The value, or nothing when the sender went without sending.
  static std::optional<bool> wait(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->closed; });
    return state->value;
  }

  // Whether the sender sent or went within `timeout`.
  template <typename Rep, typename Period>
  static bool wait_for(const std::shared_ptr<State>& state, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state->mu);
    return state->cv.wait_for(lock, timeout, [&] { return state->closed; });
  }
};

}  // namespace roz::mcp
