#pragma once
// The page's commands over transforms and AI-edited text: the transforms a menu offers, which model
// transforms cannot run now and why, a transform run over a text the page sends, and the raw or
// polished text of a history row put on the clipboard.
//
// Thread contract: the readiness check and the transform run block on the network or a model, so
// they run as tasks; clipboard writes hop to the main thread and wait at most 5 s.
//
//   auto why = transform_readiness(svc);           // {"email": "ollama is not running"}
//   auto out = apply_transform(svc, "shout", "hi"); // "HI", or the sentence that says why not
#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "core/json_fwd.hpp"
#include "selection/services.hpp"
#include "settings/settings.hpp"

namespace vorbellix::selection {

inline constexpr std::size_t kMenuTransforms = 5;

// [{"id", "name", "hotkey"}] of the first five stored transforms, in stored order; "hotkey" is
// null for a transform without a shortcut.
core::json::OrderedJson menu_transforms(const settings::Settings& settings);

// Transform id → why its model cannot answer now; a rules transform, or a model transform that can
// run, has no entry. Each provider's server is asked at most once per call.
using Readiness = std::map<std::string, std::string>;
Readiness transform_readiness(const Services& svc);
core::json::OrderedJson readiness_json(const Readiness& readiness);

// The text after the transform found by id (an unknown id runs the first shipped transform):
// "there is nothing to transform" for a blank text, "the model did not return anything usable"
// when a model transform gave nothing back.
[[nodiscard]] std::expected<std::string, std::string> apply_transform(const Services& svc, const std::string& transform_id,
                                                                      const std::string& text);

// Puts the row's raw text, or with `polished` its polished text when it has one (even an empty
// one), on the clipboard and answers it. The history lock is held until the clipboard write has
// answered.
[[nodiscard]] std::expected<std::string, std::string> copy_history_variant(const Services& svc, std::int64_t id,
                                                                           bool polished);

}  // namespace vorbellix::selection
