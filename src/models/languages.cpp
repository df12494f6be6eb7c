/*
 * Works out which languages to expect and how much memory the machine has. Language tags from
 * settings, recent use or the environment are reduced to base codes and collected without repeats,
 * pinned ones taking precedence over the rest. The environment is read once per process; the
 * memory size is parsed from a meminfo file and sorted into three classes.
 */
#include "models/languages.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "core/ascii.hpp"

namespace vorbellix::models::registry {

namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::size_t kMostCollected = 3;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_if(std::string_view s, bool (*drop)(char)) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

void add_unique(std::vector<std::string>& out, std::string code) {
  if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(std::move(code));
}

}  // namespace

std::optional<std::string> base_language(std::string_view tag) {
  tag = trim_if(tag, is_space);
  // Without a separator find_first_of gives npos, and substr then takes the whole tag.
  std::string base = core::ascii::lower(tag.substr(0, tag.find_first_of("_-")));
  if (base.size() < 2 || base.size() > 3) return std::nullopt;
  for (char c : base) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  return base;
}

std::vector<std::string> base_languages(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags)
    if (auto base = base_language(tag)) add_unique(out, std::move(*base));
  if (out.empty()) out.emplace_back("en");
  return out;
}

std::vector<std::string> effective_languages(const std::vector<std::string>& pinned, const std::vector<std::string>& recent,
                                             const std::vector<std::string>& system, const std::optional<std::string>& hint) {
  std::vector<std::string> out;
  for (const auto& tag : pinned)
    if (auto base = base_language(tag)) add_unique(out, std::move(*base));
  if (!out.empty()) return out;

  // These views point into the caller's strings, which outlive the call, so no tag is copied.
  std::vector<std::string_view> candidates(recent.begin(), recent.end());
  candidates.insert(candidates.end(), system.begin(), system.end());
  if (hint) candidates.push_back(*hint);
  for (std::string_view tag : candidates) {
    // The limit counts distinct codes, not tags tried: en-US, en-GB, de, fr, it gives en, de, fr,
    // because en-GB adds nothing.
    if (out.size() >= kMostCollected) break;
    if (auto base = base_language(tag)) add_unique(out, std::move(*base));
  }
  if (out.empty()) out.emplace_back("en");
  return out;
}

std::vector<std::string> effective_languages(const std::vector<std::string>& pinned, const std::vector<std::string>& recent,
                                             const std::optional<std::string>& hint) {
  // The system is read only when the pinned languages leave the choice open.
  for (const auto& tag : pinned)
    if (base_language(tag)) return effective_languages(pinned, recent, {}, hint);
  return effective_languages(pinned, recent, system_languages(), hint);
}

// Brackets and quotes are handled so that a printed array works too: ("en-US", "ru") gives en-US
// and ru. The pieces are not validated; "C.UTF-8" yields C, which base_language later drops for
// its length.
std::vector<std::string> split_language_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  const auto piece = [&](std::size_t end) {
    std::string_view p = text.substr(start, end - start);
    p = trim_if(p, is_space);
    p = trim_if(p, [](char c) { return c == '"'; });
    p = trim_if(p, is_space);
    p = p.substr(0, p.find_first_of(".@"));
    if (!p.empty()) out.emplace_back(p);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',' || c == ':' || c == '\n' || c == '\r' || c == '(' || c == ')') {
      piece(i);
      start = i + 1;
    }
  }
  // The last piece has no separator after it, so the loop leaves it for this call.
  piece(text.size());
  return out;
}

const std::vector<std::string>& system_languages() {
  // The vector is never freed, so the reference stays valid even while other statics are destroyed
  // at exit. The first variable that is not empty decides, even if its value splits into nothing.
  static const std::vector<std::string>* languages = [] {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return new std::vector<std::string>(split_language_list(value));
    }
    return new std::vector<std::string>();
  }();
  return *languages;
}

std::optional<std::uint64_t> installed_memory(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "MemTotal:";
    if (!line.starts_with(key)) continue;
    std::string_view rest = trim_if(std::string_view(line).substr(key.size()), is_space);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // A number too large for 64 bits also sets ec and gives none.
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    const std::string_view unit = trim_if(std::string_view(end, rest.data() + rest.size() - end), is_space);
    if (unit == "kB") {
      // Guards the multiplication below, which would otherwise wrap round to a small size.
      if (value > UINT64_MAX / 1024) return std::nullopt;
      return value * 1024;
    }
    if (unit.empty()) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

// MemTotal is somewhat below the fitted memory: 16000000 kB is about 15.3 GiB and falls in class
// 1.
std::uint8_t memory_class(std::optional<std::uint64_t> bytes) {
  if (!bytes || *bytes == 0) return 1;
  if (*bytes < 12 * kGiB) return 0;
  if (*bytes < 24 * kGiB) return 1;
  return 2;
}

}  // namespace vorbellix::models::registry
