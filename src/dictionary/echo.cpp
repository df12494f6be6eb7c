#include "dictionary/echo.hpp"

namespace vorbellix::dictionary::echo {

// The recognition of recited prompts belongs to the dictation pipeline's echo removal; until that
// is in this build no text counts as an echo, so nothing stored is ever changed by it.
std::string strip_echo(std::string_view text, std::span<const std::string> terms) {
  (void)terms;
  return std::string(text);
}

}  // namespace vorbellix::dictionary::echo
