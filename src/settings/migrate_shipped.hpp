#pragma once
// The shipped records that migration steps insert into older documents, as plain data: the nine
// built-in transforms (in their built-in order), the built-in "code" mode and the scratchpad's
// factory frame. The migration works on untyped values and so keeps its own copy of them.
#include <optional>
#include <span>
#include <string_view>

namespace vorbellix::settings::migrate_shipped {

// Every built-in transform has kind "ai", no rule steps, the automatic model and `builtin` true.
struct ShippedTransform {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::optional<std::string_view> hotkey;
  std::string_view system;
  bool needs_spoken_code;
};

// "clean", "technical", "professional_email", "code", "casual", "bullets", "translate_en",
// "prompt_engineer", "transform".
std::span<const ShippedTransform> transforms();
// The first built-in transform with this id, or null.
const ShippedTransform* find_transform(std::string_view id);

// The built-in "code" mode: a bundle-id matcher over the code editors, running the "code"
// transform; its language, injection strategy and polish switch are unset.
inline constexpr std::string_view kCodeModeId = "code";
inline constexpr std::string_view kCodeModeName = "Code editors";
inline constexpr std::string_view kCodeModePolishPromptId = "code";
// The 22 bundle identifiers, in matcher order.
std::span<const std::string_view> code_editor_bundle_ids();

// The scratchpad window's factory frame, in logical pixels.
inline constexpr double kScratchpadX = 320.0;
inline constexpr double kScratchpadY = 220.0;
inline constexpr double kScratchpadWidth = 492.0;
inline constexpr double kScratchpadHeight = 412.0;

}  // namespace vorbellix::settings::migrate_shipped
