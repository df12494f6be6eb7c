/*
 * Carries changed objects from the row writers to the writer of sync.sqlite, which takes the whole
 * batch and puts it back if the write fails. The queue and the waker have separate locks, and
 * neither is held while the other is taken.
 */
#include "sync/capture.hpp"

namespace vorbellix::sync::capture {

void ChangeQueue::set_waker(std::function<void()> waker) {
  auto g = waker_.lock();
  if (!g) return;
  **g = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
}

std::vector<CapturedChange> ChangeQueue::take_all() {
  auto g = changes_.lock();
  if (!g) return {};
  std::vector<CapturedChange> out;
  out.swap(**g);
  return out;
}

std::optional<std::vector<CapturedChange>> ChangeQueue::take() {
  auto g = changes_.lock();
  if (!g) return std::nullopt;
  std::vector<CapturedChange> out;
  out.swap(**g);
  return out;
}

void ChangeQueue::put_back(std::vector<CapturedChange> changes) {
  if (changes.empty()) return;
  auto g = changes_.lock();
  if (!g) return;
  auto& queued = **g;
  // With a and b returned and c queued since, the result is a, b, c; a newer change to the same
  // key must be written last.
  changes.insert(changes.end(), std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
  queued = std::move(changes);
}

std::vector<CapturedChange> ChangeQueue::pending() {
  auto g = changes_.lock();
  if (!g) return {};
  return **g;
}

void queue_change(ChangeQueue& store, CapturedChange change) {
  if (auto g = store.changes_.lock()) (*g)->push_back(std::move(change));
  wake_engine(store);
}

void wake_engine(ChangeQueue& store) {
  // The copied pointer keeps the callback alive after the lock is released, even if set_waker
  // replaces it meanwhile.
  std::shared_ptr<const std::function<void()>> waker;
  if (auto g = store.waker_.lock()) waker = **g;
  if (waker && *waker) (*waker)();
}

}  // namespace vorbellix::sync::capture
