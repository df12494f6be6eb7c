#pragma once
// The rule passes of smart formatting in their fixed order, for every dictated transcript after
// the dictionary passes: hesitations and leading fillers leave, spoken punctuation becomes
// characters, repetitions, fillers and self-corrections go, sentences get capitals and spoken lists
// become lists. Pure text functions; they never fail.
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::dictionary {

// With `smart_formatting` off or an empty text, a copy of the text.
std::string apply_rules(std::string_view text, bool smart_formatting, std::optional<std::string_view> language);

// The passes up to the second space collapse, without capitals and lists: for the runs of a
// transcript that switches language, which are joined before the rest runs once.
std::string apply_rules_without_lists(std::string_view text, std::optional<std::string_view> language);

}  // namespace vorbellix::dictionary
