#pragma once
// The dictionary's echo in a decoded line. An engine given the dictionary terms as vocabulary can
// write terms nobody said; when a text is mostly terms, the stretch is decoded once more without
// them and every term the second decode does not confirm is taken out of the first text.
#include <string>
#include <string_view>

#include "stt/engine.hpp"

namespace vorbellix::meeting::live {

// Whether a text of `words` comparable words of which `term_words` spell terms calls for a second
// decode: terms make up at least half of it, or it is shorter than five words and holds a term.
bool suspect_of_echo(std::size_t words, std::size_t term_words);

// The text to keep, possibly empty. Runs the second decode, when there is one, on the calling
// thread.
std::string drop_dictionary_echo(std::string_view text, stt::SttEngine& engine, const stt::AudioClip& clip,
                                 const stt::TranscribeOptions& options);

}  // namespace vorbellix::meeting::live
