#pragma once
// Echo of the dictionary terms: passages that a speech model recited from its prompt instead of
// hearing them.
#include <span>
#include <string>
#include <string_view>

namespace vorbellix::dictionary::echo {

// The text with the echo of `terms` taken out, or the same text when it holds none. Never fails.
std::string strip_echo(std::string_view text, std::span<const std::string> terms);

}  // namespace vorbellix::dictionary::echo
