#pragma once
// Where secrets live: generic-password items identified by a service and an item name. On Linux
// the Secret Service (libsecret); in tests an in-memory store that can fail on demand.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::secrets {

// One failure of the store. A read that finds nothing is not a failure (nullopt).
struct StoreFailure {
  std::string text;  // the store's own description
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  [[nodiscard]] virtual core::Result<std::optional<std::string>, StoreFailure> read(const std::string& service,
                                                                     const std::string& name) = 0;
  // Creates the item or replaces its secret.
  [[nodiscard]] virtual core::Result<void, StoreFailure> write(const std::string& service, const std::string& name,
                                                               const std::string& secret) = 0;
  // Removes the item; a missing item counts as removed.
  [[nodiscard]] virtual core::Result<void, StoreFailure> remove(const std::string& service, const std::string& name) = 0;
  // The item names of every item of a service (nothing on failure or when there are none).
  virtual std::vector<std::string> list_names(const std::string& service) = 0;
  // Ends the reads and listings waiting right now (for a keyring's unlock dialog, say) with a
  // failure, so that a quit need not wait for the dialog. Writes and removals are left to finish
  // (a renewed session must not be lost), except on a thread that holds a CancelAtQuit; later
  // calls run as usual.
  virtual void cancel_waits() {}
};

// While one lives on a thread, cancel_waits ends that thread's writes and removals too: for work
// whose writes are made again when found missing (the launch's session record, the predecessor
// takeover).
class CancelAtQuit {
 public:
  CancelAtQuit();
  ~CancelAtQuit();
  CancelAtQuit(const CancelAtQuit&) = delete;
  CancelAtQuit& operator=(const CancelAtQuit&) = delete;
  // Whether the calling thread holds one.
  static bool held();
};

// Keeps items in memory. A test can make the next calls, or every call on one item, fail.
class MemoryStore final : public SecretStore {
 public:
  enum class Op { Read, Write, Remove };

  [[nodiscard]] core::Result<std::optional<std::string>, StoreFailure> read(const std::string& service,
                                                             const std::string& name) override;
  [[nodiscard]] core::Result<void, StoreFailure> write(const std::string& service, const std::string& name,
                                                       const std::string& secret) override;
  [[nodiscard]] core::Result<void, StoreFailure> remove(const std::string& service, const std::string& name) override;
  std::vector<std::string> list_names(const std::string& service) override;

  // Every `op` on this item fails with `text` until cleared.
  void fail_item(Op op, const std::string& service, const std::string& name, std::string text);
  // The next `count` calls of `op` (any item) fail with `text`.
  void fail_next(Op op, int count, std::string text);
  void clear_failures();
  // How many calls reached the store (all operations, listing included).
  int calls() const;
  std::size_t size() const;

 private:
  std::optional<StoreFailure> injected(Op op, const std::string& service, const std::string& name);
  mutable std::mutex m_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::map<std::tuple<int, std::string, std::string>, std::string> item_failures_;
  std::map<int, std::pair<int, std::string>> next_failures_;
  int calls_ = 0;
};

// The Secret Service of the desktop session. When none answers, every call fails; nothing is ever
// kept anywhere else.
class SecretServiceStore final : public SecretStore {
 public:
  [[nodiscard]] core::Result<std::optional<std::string>, StoreFailure> read(const std::string& service,
                                                             const std::string& name) override;
  [[nodiscard]] core::Result<void, StoreFailure> write(const std::string& service, const std::string& name,
                                                       const std::string& secret) override;
  [[nodiscard]] core::Result<void, StoreFailure> remove(const std::string& service, const std::string& name) override;
  std::vector<std::string> list_names(const std::string& service) override;
  void cancel_waits() override;

 private:
  struct Waiting;
  std::mutex m_;
  // The cancellables (GCancellable*) of the reads and listings under way.
  std::set<void*> waiting_;
};

}  // namespace vorbellix::secrets
