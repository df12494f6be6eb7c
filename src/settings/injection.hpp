#pragma once
// The "injection" section: how a finished text is put into the front application.
#include <cstdint>
#include <optional>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

// "ax" and "keystroke" fall back to the clipboard paste when they fail.
enum class InjectionStrategy : std::uint8_t { Clipboard, Ax, Keystroke };

struct Injection {
  InjectionStrategy strategy = InjectionStrategy::Clipboard;
  bool restore_clipboard = true;
  std::uint64_t paste_delay_ms = 40;
  bool trailing_space = true;
  bool spoken_send = false;
  bool ide_variables = true;
  bool ide_file_tagging = true;

  bool operator==(const Injection&) const = default;
};

[[nodiscard]] De<InjectionStrategy> read_injection_strategy(const Json& v);
[[nodiscard]] De<std::optional<InjectionStrategy>> read_opt_injection_strategy(const Json& v);
std::string_view strategy_name(InjectionStrategy s);
OrderedJson write_opt_strategy(const std::optional<InjectionStrategy>& s);
[[nodiscard]] De<Injection> read_injection(const Json& v);
OrderedJson write_json(const Injection& i);

}  // namespace vorbellix::settings
