#pragma once
// The languages dictation expects and the memory class of this machine: the two facts of the machine and
// the user that the local model choices start from.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::models::registry {

// Trimmed, cut before the first "_" or "-", ASCII lower-cased; only two or three ASCII letters stand
// (en-US gives en, yue stays yue, e and engl give none).
std::optional<std::string> base_language(std::string_view tag);
// `base_language` of each tag, failures and repeats dropped; ["en"] when nothing is left.
std::vector<std::string> base_languages(const std::vector<std::string>& tags);

// The pinned languages when any gives a base code (all of them, in order); else up to three of the
// recent languages, the system languages and the hint, in that order; else ["en"].
std::vector<std::string> effective_languages(const std::vector<std::string>& pinned, const std::vector<std::string>& recent,
                                             const std::optional<std::string>& hint);
// The effective languages with the system languages given (the rule above, without reading the system).
std::vector<std::string> effective_languages(const std::vector<std::string>& pinned, const std::vector<std::string>& recent,
                                             const std::vector<std::string>& system, const std::optional<std::string>& hint);

// The user's preferred languages as the system keeps them, read on the first call and kept for the
// process: LANGUAGE, else LC_ALL, LC_MESSAGES and LANG.
const std::vector<std::string>& system_languages();
// The pieces of a language list: split at ",", ":", line breaks, "(" and ")", each trimmed of white
// space, then of double quotes, then of white space again; empty pieces dropped. A locale's codeset
// and modifier (".UTF-8", "@euro") are cut off.
std::vector<std::string> split_language_list(std::string_view text);

// Installed memory in bytes from a meminfo file ("MemTotal: N kB"); none when it cannot be read.
std::optional<std::uint64_t> installed_memory(const std::filesystem::path& meminfo = "/proc/meminfo");
// 0 below 12 GiB, 1 below 24 GiB, 2 from 24 GiB; 1 when the size is unknown or 0.
std::uint8_t memory_class(std::optional<std::uint64_t> bytes);

}  // namespace vorbellix::models::registry
