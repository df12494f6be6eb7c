#pragma once
// The characters that end a sentence. Which ones count depends on what the end is looked for, so
// there is one set for each rule, all in one table (sentence_ends.cpp) where they can be read side
// by side; a rule that is changed changes no other rule's set.

#include <string_view>

namespace vorbellix::text {

enum class SentenceEnd {
  // . ! ? … 。 ！ ？: a long text or a model's window is cut right after one; an inserted text
  // drops them from its end, and two texts are compared without them at their ends.
  cut,
  // . ! ? …: the word (or piece) ends its sentence: a piece joined after it starts with a capital,
  // a fitted insertion counts the sentences of its words, a hesitation after it starts a sentence.
  word,
  // . ! ? … 。 ！ ？ ؟: a run ending in one needs no marker before the next run; a piece of these
  // alone after one is dropped when stitching runs.
  run,
  // . ! ? … 。 ！ ？ ؟ and the line feed: a comma right after one is dropped after removals.
  leading_comma,
  // . ! ? 。 ！ ？ ؟ । and the line feed: the sentences a text is counted to have.
  counted,
  // . ! ? ؟ … 。 ！ ？ ｡ and the line feed: a sentence mark before the cursor.
  before_cursor,
  // . ! ? ؟ …: end a sentence only when white space follows (cleaning ahead).
  spaced,
  // 。 ！ ？ ｡: end a sentence whatever follows (cleaning ahead).
  unspaced,
  // . ! ?: capitalisation starts a sentence after one once white space follows.
  capitalise_after_space,
  // 。 ！ ？ and the line feed: capitalisation starts a sentence right after one.
  capitalise_at_once,
  // . ! ? … and the line feed: sentence case starts again after a stretch between words holding one.
  sentence_case,
  // . ! ? … : ; ؟ and the line feed: a leading filler after one stands at a sentence start.
  leading_filler,
  // . ! ? … : " « and the line feed: a capital after one may only open a sentence, so a dictionary
  // term capitalised only at its start is not taken for the name there.
  capital_guard,
};

// The characters of a rule's set.
std::u32string_view sentence_ends(SentenceEnd rule);
bool is_sentence_end(char32_t c, SentenceEnd rule);

}  // namespace vorbellix::text
