#pragma once
// What kind of place a dictation lands in (an e-mail, a chat, an assistant's prompt, a code editor
// or terminal), judged from the front application's identifier and, in a browser, the page address.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorbellix::front_app {

enum class AppSurface : std::uint8_t { Email = 0, Chat = 1, Assistant = 2, Code = 3, Other = 4, Unknown = 5 };

AppSurface app_surface(std::optional<std::string_view> bundle_id, std::optional<std::string_view> page_url);

}  // namespace vorbellix::front_app
