/*
 * Holds secrets in a map keyed by service and item name, and answers with made-up failures where
 * some were set. The map, the failure tables and the call counter share one mutex, which each
 * public method holds for its whole body. Reads, writes and removals count the call, then ask
 * injected, and touch the items only when it returns nothing, so a failed write or removal leaves
 * the map unchanged.
 */
#include "secrets/store.hpp"

namespace vorbellix::secrets {

// The caller must already hold m_, since locking it again here would deadlock. A failure set for
// the item is returned before the countdown is looked at, so it does not use up one of fail_next's
// failures.
std::optional<StoreFailure> MemoryStore::injected(Op op, const std::string& service, const std::string& name) {
  auto it = item_failures_.find({static_cast<int>(op), service, name});
  if (it != item_failures_.end()) return StoreFailure{it->second};
  auto n = next_failures_.find(static_cast<int>(op));
  if (n != next_failures_.end() && n->second.first > 0) {
    // After fail_next(Op::Write, 2, "x") the count goes 2, 1, 0: two writes fail and the third
    // goes through. The spent entry stays in the map and is ignored.
    --n->second.first;
    return StoreFailure{n->second.second};
  }
  return std::nullopt;
}

core::Result<std::optional<std::string>, StoreFailure> MemoryStore::read(const std::string& service,
                                                                        const std::string& name) {
  std::lock_guard<std::mutex> l(m_);
  ++calls_;
  if (auto f = injected(Op::Read, service, name)) return std::unexpected(*f);
  auto it = items_.find({service, name});
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

core::Result<void, StoreFailure> MemoryStore::write(const std::string& service, const std::string& name,
                                                    const std::string& secret) {
  std::lock_guard<std::mutex> l(m_);
  ++calls_;
  if (auto f = injected(Op::Write, service, name)) return std::unexpected(*f);
  items_[{service, name}] = secret;
  return {};
}

core::Result<void, StoreFailure> MemoryStore::remove(const std::string& service, const std::string& name) {
  std::lock_guard<std::mutex> l(m_);
  ++calls_;
  if (auto f = injected(Op::Remove, service, name)) return std::unexpected(*f);
  items_.erase({service, name});
  return {};
}

std::vector<std::string> MemoryStore::list_names(const std::string& service) {
  std::lock_guard<std::mutex> l(m_);
  ++calls_;
  // Listing is counted but does not consult injected, so it cannot be made to fail.
  std::vector<std::string> out;
  for (const auto& [key, _] : items_)
    if (key.first == service) out.push_back(key.second);
  return out;
}

void MemoryStore::fail_item(Op op, const std::string& service, const std::string& name, std::string text) {
  std::lock_guard<std::mutex> l(m_);
  item_failures_[{static_cast<int>(op), service, name}] = std::move(text);
}

void MemoryStore::fail_next(Op op, int count, std::string text) {
  std::lock_guard<std::mutex> l(m_);
  // Overwrites what was left of an earlier countdown: a count of 3 followed by a count of 1 leaves
  // one failure.
  next_failures_[static_cast<int>(op)] = {count, std::move(text)};
}

void MemoryStore::clear_failures() {
  std::lock_guard<std::mutex> l(m_);
  item_failures_.clear();
  next_failures_.clear();
}

int MemoryStore::calls() const {
  std::lock_guard<std::mutex> l(m_);
  return calls_;
}

std::size_t MemoryStore::size() const {
  std::lock_guard<std::mutex> l(m_);
  return items_.size();
}

}  // namespace vorbellix::secrets
