#pragma once
// Regular expressions from users (rule steps, mode window titles) on PCRE2, UTF-8 and
// Unicode-aware, with bounded backtracking so that a pathological pattern cannot hang a dictation:
// a match that runs into the match or depth limit counts as no match.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorbellix::core::regex {

inline constexpr std::uint32_t kMatchLimit = 1'000'000;
inline constexpr std::uint32_t kDepthLimit = 10'000;
// The largest compiled form accepted, in bytes.
inline constexpr std::size_t kCompiledSizeLimit = 10 * 1024 * 1024;

struct Options {
  bool caseless = false;
  // "$" matches only at the very end of the text, not before a final line feed.
  bool dollar_end_only = false;
  std::uint32_t nest_limit = 250;
  // Matches run as machine code where the library supports it; false keeps to the interpreter.
  bool jit = true;
};

inline constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

// Byte ranges of the whole match (group 0) and of every group; kUnset for a group that did not
// take part.
struct Match {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
};

class Pattern {
 public:
  // The engine's message on failure ("missing closing parenthesis at offset 3"), or
  // "Compiled regex exceeds size limit of {} bytes." for a pattern whose compiled form is too big.
  [[nodiscard]] static std::expected<Pattern, std::string> compile(std::string_view pattern, Options options = {});

  // The leftmost match starting at or after byte `start`.
  std::optional<Match> find(std::string_view text, std::size_t start = 0) const;
  // The number of a named group, or none.
  std::optional<std::size_t> group_number(std::string_view name) const;
  std::size_t group_count() const;

 private:
  struct Code;
  explicit Pattern(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace vorbellix::core::regex
