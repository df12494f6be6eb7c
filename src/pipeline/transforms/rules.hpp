#pragma once
// Rule steps of a transform: find and replace (literal or regular expression), letter case,
// wrapping, re-laying lines, trimming. Runs without any language model.

#include <cstddef>
#include <expected>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/regex.hpp"
#include "settings/transforms.hpp"

namespace vorbellix::pipeline::transforms::rules {

// The patterns of the rule steps, compiled once: the same steps run on every dictation, and
// compiling a pattern to machine code costs more than matching it over a dictation of a few
// hundred words. The most recently used are kept. The dictation's state keeps one; it takes its own
// lock.
class RulePatterns {
 public:
  [[nodiscard]] std::expected<core::regex::Pattern, std::string> get(const std::string& pattern, bool caseless);

 private:
  static constexpr std::size_t kKept = 64;
  struct Entry {
    std::string pattern;
    bool caseless;
    core::regex::Pattern compiled;
  };
  std::mutex m_;
  std::list<Entry> entries_;
};

// Runs the steps in order, each on the result of the one before. A step that cannot run (nothing
// to find, a pattern that does not compile, a result more than 1 MiB longer than the text the run
// was given) is skipped with a warning; the text goes on unchanged. Patterns come from `patterns`.
std::string apply_steps(std::span<const settings::Step> steps, std::string_view text, RulePatterns& patterns);

}  // namespace vorbellix::pipeline::transforms::rules
