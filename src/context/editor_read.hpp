#pragma once
// The background read of a code editor's accessibility tree when a dictation starts in it. It
// runs on a thread of its own and calls the accessibility service from there, each call bounded
// by a short time-out, so the dictation goes on while the editor is read.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "context/editor_context.hpp"
#include "core/guarded.hpp"
#include "platform/desktop.hpp"

namespace vorbellix::context {

using EditorContextSlot = core::Guarded<std::shared_ptr<EditorContext>>;

// The editors of the VS Code family whose tree is read (lower-cased bundle identifiers).
bool is_code_editor(std::string_view bundle_id);

// Reads the editor and returns what it showed; nothing when it showed nothing (or its window
// could not be read). It first waits for the editor's focused window, which the dictation
// shortcut's key grab hides until the keys are up (polling every 50 ms, until `stop` is asked for
// or a little over three minutes passed). Bounded: 6 passes 300 ms apart, or one when the window
// showed only after that wait, each of at most 5000 elements below depth 70 and 50,000 characters
// per text area.
std::optional<EditorContext> read_editor(const platform::Desktop& desktop, const EditorContext* previous,
                                         std::string_view bundle_id, std::int32_t pid, std::stop_token stop = {});

// The thread body: reads the editor and publishes the result in the slot (replacing what is
// there), or leaves the slot as it is when the editor showed nothing.
void read_editor_context(const platform::Desktop& desktop, std::shared_ptr<EditorContext> previous,
                         std::string bundle_id, std::int32_t pid, EditorContextSlot& slot,
                         std::stop_token stop = {});

}  // namespace vorbellix::context
