/*
 * Turns what the desktop reports into optional values, where a missing service, a missing
 * application and an empty string all come out as an empty field.
 */
#include "context/front_app.hpp"

#include "text/case.hpp"

namespace vorbellix::context {

namespace {
// Counts the terminating zero, so the longest code accepted has 63 bytes.
constexpr std::size_t kLanguageBuffer = 64;
}

front_app::FrontApp frontmost_app_info(const platform::Desktop& desktop) {
  front_app::FrontApp out;
  if (!desktop.workspace) return out;
  const auto app = desktop.workspace->frontmost();
  if (!app) return out;
  if (app->bundle_id && !app->bundle_id->empty()) out.bundle_id = app->bundle_id;
  if (app->name && !app->name->empty()) out.app_name = app->name;
  return out;
}

std::optional<std::string> keyboard_input_language(const platform::Desktop& desktop) {
  if (!desktop.layout) return std::nullopt;
  const auto code = desktop.layout->input_language();
  // A code that does not fit the system's buffer (with its terminating zero) is not a language.
  if (!code || code->empty() || code->size() + 1 > kLanguageBuffer) return std::nullopt;
  std::string base(text::base_language(*code));
  // Lowers ASCII letters by arithmetic, so the result does not depend on the process locale.
  for (char& c : base) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (base.empty()) return std::nullopt;
  return base;
}

}  // namespace vorbellix::context
