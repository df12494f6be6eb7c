#pragma once
// What insertion reads and writes of the application state: the desktop it reaches other
// applications through, the shared key-event backend and the two records of the last insertion.
// The application's slots sit in the dictation's state (`InsertionSlots`); tests own their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "context/editor_context.hpp"
#include "core/guarded.hpp"
#include "inject/injector.hpp"
#include "inject/last_ai_edit.hpp"
#include "platform/desktop.hpp"
#include "platform/headless/empty_desktop.hpp"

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

// All fields are written on the main thread by delivery and the selection shortcuts (the desktop
// shell installs `desktop` at start-up; the code editor's reader writes `editor_context`), each
// under its own lock: what insertion reaches other applications through and what it leaves for the
// shortcuts that act on the last insertion.
struct InsertionSlots {
  // The headless desktop until the desktop shell installs the real one.
  core::Guarded<platform::Desktop> desktop{"desktop", platform::headless::empty_desktop()};
  BackendSlot input_backend{"injector"};
  LastAiEditSlot last_ai_edit{"undo"};
  LastTextSlot last_inserted{"last inserted"};
  LastInsertionSlot last_insertion{"last insertion"};
  core::Guarded<std::shared_ptr<context::EditorContext>> editor_context{"editor context"};
  // The code editor's read that the last dictation started, ready once it is over; none when that
  // dictation started no read.
  core::Guarded<context::EditorRead> editor_read{"editor read"};

  // The insertion state over these slots and the current desktop (no desktop when its lock is
  // poisoned).
  InsertionState state() {
    platform::Desktop now;
    if (auto g = desktop.lock()) now = **g;
    return InsertionState{std::move(now), input_backend, last_insertion, last_inserted};
  }
};

}  // namespace vorbellix::inject
