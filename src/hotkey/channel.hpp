#pragma once
// An unbounded queue with any number of senders and one receiver, the form in which key events
// and commands reach the hotkey thread.
//
// The items sit in a ring that doubles when full and never shrinks, so once it has grown to the
// largest burst, sending and receiving allocate nothing. Sends never wait for the receiver. The
// receiver waits on a `Wakeup` that several channels may share: one wait then ends on a send to
// any of them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vorbellix::hotkey {

class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard<std::mutex> l(m_);
      ++ticks_;
    }
    cv_.notify_all();
  }
  std::uint64_t ticks() {
    std::lock_guard<std::mutex> l(m_);
    return ticks_;
  }
  // Waits until a notify after `seen` ticks, or the deadline; false on the deadline.
  bool wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_until(l, deadline, [&] { return ticks_ != seen; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t ticks_ = 0;
};

enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::shared_ptr<Wakeup> w) : wakeup(std::move(w)) { ring.resize(16); }

  std::mutex m;
  std::vector<std::optional<T>> ring;  // capacity a power of two
  std::size_t head = 0;
  std::size_t count = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Wakeup> wakeup;

  void push(T value) {
    if (count == ring.size()) {
      std::vector<std::optional<T>> bigger(ring.size() * 2);
      for (std::size_t i = 0; i < count; ++i) bigger[i] = std::move(ring[(head + i) & (ring.size() - 1)]);
      ring = std::move(bigger);
      head = 0;
    }
    ring[(head + count) & (ring.size() - 1)] = std::move(value);
    ++count;
  }
  T pop() {
    std::optional<T>& slot = ring[head];
    T value = std::move(*slot);
    slot.reset();
    head = (head + 1) & (ring.size() - 1);
    --count;
    return value;
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False (the value dropped) when the receiver is gone or this sender is empty.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard<std::mutex> l(s_->m);
      if (!s_->receiver_alive) return false;
      s_->push(std::move(value));
    }
    s_->wakeup->notify();
    return true;
  }
  void reset() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> l(s_->m);
      last = --s_->senders == 0;
    }
    if (last) s_->wakeup->notify();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard<std::mutex> l(s_->m);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value without waiting: Empty, or Disconnected once it is empty with every sender gone.
  [[nodiscard]] std::expected<T, RecvError> try_recv() {
    if (!s_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard<std::mutex> l(s_->m);
    if (s_->count > 0) return s_->pop();
    return std::unexpected(s_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
  }
  // Waits for a value until the deadline: Timeout, or Disconnected.
  [[nodiscard]] std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!s_) return std::unexpected(RecvError::Disconnected);
    for (;;) {
      const std::uint64_t seen = s_->wakeup->ticks();
      auto got = try_recv();
      if (got || got.error() == RecvError::Disconnected) return got;
      if (!s_->wakeup->wait_until(seen, deadline)) {
        got = try_recv();
        if (got || got.error() == RecvError::Disconnected) return got;
        return std::unexpected(RecvError::Timeout);
      }
    }
  }
  [[nodiscard]] std::expected<T, RecvError> recv_for(std::chrono::steady_clock::duration d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }
  // Drops what is queued; later sends fail.
  void close() {
    if (!s_) return;
    std::vector<std::optional<T>> dropped;
    {
      std::lock_guard<std::mutex> l(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->ring);
      s_->count = 0;
    }
    s_.reset();
  }
  const std::shared_ptr<Wakeup>& wakeup() const { return s_->wakeup; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::shared_ptr<Wakeup> wakeup = nullptr) {
  if (!wakeup) wakeup = std::make_shared<Wakeup>();
  auto s = std::make_shared<detail::ChannelState<T>>(std::move(wakeup));
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vorbellix::hotkey
