#pragma once
// A session slot: the loaded model of an engine and the decoding session opened on it, behind one
// lock. An empty slot means the engine is not loaded.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/guarded.hpp"
#include "models/integrity.hpp"
#include "stt/local/engine_cache.hpp"

namespace vorbellix::stt::local {

template <class Model, class Session>
struct LoadedSession {
  std::shared_ptr<Model> model;
  std::unique_ptr<Session> session;
  // Lives and dies with the session (none for Whisper).
  std::shared_ptr<void> companion;

  LoadedSession() = default;
  LoadedSession(std::shared_ptr<Model> m, std::unique_ptr<Session> s, std::shared_ptr<void> c = nullptr)
      : model(std::move(m)), session(std::move(s)), companion(std::move(c)) {}
  LoadedSession(LoadedSession&&) noexcept = default;
  LoadedSession& operator=(LoadedSession&& other) noexcept {
    release();
    model = std::move(other.model);
    session = std::move(other.session);
    companion = std::move(other.companion);
    return *this;
  }
  // The session goes first, then the model it was opened on, then the companion.
  ~LoadedSession() { release(); }
  void release() {
    session.reset();
    model.reset();
    companion.reset();
  }
};

template <class Model, class Session>
class SessionSlot : public core::Guarded<std::optional<LoadedSession<Model, Session>>> {
 public:
  explicit SessionSlot(std::string name) : core::Guarded<std::optional<LoadedSession<Model, Session>>>(std::move(name)) {}
};

// Busy when the lock is held; else Loaded or Empty by the slot's content (a poisoned lock is read
// all the same). Never waits.
template <class Model, class Session>
SlotState slot_is_busy(SessionSlot<Model, Session>& slot) {
  auto g = slot.try_lock_ignoring_poison();
  if (!g) return SlotState::Busy;
  return (*g)->has_value() ? SlotState::Loaded : SlotState::Empty;
}

// Waits for a running transcription, then empties the slot; a poisoned slot is left as it is.
template <class Model, class Session>
void unload_slot(SessionSlot<Model, Session>& slot) {
  auto g = slot.lock();
  if (!g) return;
  (*g)->reset();
}

// An engine whose loaded model lives in one session slot (Whisper, Qwen3-ASR): probing and unloading are
// those of the slot.
template <class Model, class Session>
class SlotEngine : public LocalEngine {
 public:
  SlotEngine(Family family, std::filesystem::path model_path, std::string_view fallback_label, std::string slot_name,
             std::shared_ptr<const core::Clock> clock, std::shared_ptr<models::integrity::Record> checked)
      : LocalEngine(std::move(clock), std::move(checked)), session(std::move(slot_name)), family_(family),
        model_path_(std::move(model_path)),
        label_(engine_label(model_path_, fallback_label)) {}

  // The model file must be there (its metadata readable); nothing is loaded.
  [[nodiscard]] std::expected<void, SttError> check() override {
    std::error_code ec;
    if (!std::filesystem::exists(model_path_, ec)) return std::unexpected(SttError::model_missing(label_));
    return {};
  }
  Family family() const override { return family_; }
  const std::filesystem::path& model_path() const override { return model_path_; }
  SlotState probe() override { return slot_is_busy(session); }
  void unload() override { unload_slot(session); }
  bool poisoned() override { return session.is_poisoned(); }
  const std::string& label() const { return label_; }

  SessionSlot<Model, Session> session;

 private:
  Family family_;
  std::filesystem::path model_path_;
  std::string label_;
};

}  // namespace vorbellix::stt::local
