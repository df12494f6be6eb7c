#pragma once
// What insertion reads and writes of the application state: the desktop it reaches other
// applications through, the shared key-event backend and the two records of the last insertion.
// The slots live in AppState (app::insertion_state hands them out); tests own their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "inject/injector.hpp"
#include "platform/desktop.hpp"

namespace vorbellix::inject {

// A successful insertion with a readable context, for the edit watch that follows it.
struct LastInsertion {
  std::string text;    // the fitted text
  std::string before;  // the text before the cursor at insertion
  std::string after;   // the text after it
  std::int32_t pid = 0;  // the front application it went to
  bool operator==(const LastInsertion&) const = default;
};

using BackendSlot = core::Guarded<std::shared_ptr<KeyEventBackend>>;  // the injector lock
using LastInsertionSlot = core::Guarded<std::optional<LastInsertion>>;
using LastTextSlot = core::Guarded<std::optional<std::string>>;

struct InsertionState {
  platform::Desktop desktop;
  BackendSlot& input_backend;
  LastInsertionSlot& last_insertion;
  LastTextSlot& last_inserted_text;
};

// Slots of their own, for the command line and for tests.
struct OwnedSlots {
  BackendSlot input_backend{"injector"};
  LastInsertionSlot last_insertion{"last insertion"};
  LastTextSlot last_inserted_text{"last inserted"};
  InsertionState state(platform::Desktop desktop) {
    return InsertionState{std::move(desktop), input_backend, last_insertion, last_inserted_text};
  }
};

}  // namespace vorbellix::inject
