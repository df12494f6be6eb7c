#pragma once
// Text functions of the code-editor context: compound identifiers in code, the words a person
// says for an identifier, file-name tests, word spans of dictated text, and the two passes that
// write spoken file names and identifiers as the editor shows them. Pure functions; byte offsets.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/editor_context.hpp"
#include "front_app/surface.hpp"
#include "settings/dictionary.hpp"
#include "settings/injection.hpp"

namespace vorbellix::context::ide {

// getUserName gives get, user, name; XMLParser gives xml, parser; user_id gives user, id.
std::vector<std::string> split_identifier(std::string_view text);
// Runs of letters, digits, "_" and "$" of 1 to 50 bytes that start with a letter or "_" and split
// into at least two pieces, in order of appearance.
std::vector<std::string_view> extract_identifiers(std::string_view text);
// The trimmed token when it is exactly one compound identifier.
std::optional<std::string> single_identifier(std::string_view token);
bool is_file_name_like(std::string_view text);

struct WordSpan {
  std::string text;  // lower-cased
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const WordSpan&) const = default;
};
// Maximal runs of Unicode letters and numbers.
std::vector<WordSpan> word_spans(std::string_view text);

using GapTest = std::function<bool(std::string_view)>;
bool file_name_gap(std::string_view gap);
bool identifier_gap(std::string_view gap);

struct WordMatch {
  std::size_t end = 0;    // index after the last matched word
  std::size_t words = 0;  // words matched, dot words included
};
std::optional<WordMatch> match_words(std::string_view text, const std::vector<WordSpan>& spans, std::size_t first,
                                     const std::vector<std::string>& pieces, bool dot_words, const GapTest& gap);

// A text injected in pieces around file mentions: Text pieces are pasted, Mention pieces are
// pasted and confirmed with Tab so the editor's file picker takes them.
struct TextPiece {
  enum class Kind { Text, Mention };
  Kind kind = Kind::Text;
  std::string text;
  bool operator==(const TextPiece&) const = default;
};
std::vector<TextPiece> split_mentions(std::string_view text, const std::vector<std::string>& file_names);

enum class FileMode { Off, Name, Tag, TagRecorded };

struct PassResult {
  std::string text;
  std::vector<std::string> tagged;  // file names written as recorded mentions, without "@"
};

// The file pass and then the identifier pass, for a dictation into `app_bundle_id` on `surface`;
// `context` is used only when it belongs to that application.
PassResult spoken_code_passes(std::string_view text, front_app::AppSurface surface,
                              std::optional<std::string_view> app_bundle_id, const EditorContext* context,
                              const settings::Injection& injection, const settings::Dictionary& dictionary);

// The code-editor step of a dictation: the text with spoken file names and identifiers written as
// the editor shows them (none when nothing changed), the multi-word dictionary terms the injector
// writes in code form, and the file mentions the file pass recorded. Runs only on the Code surface
// with a context of the front application itself.
struct CodeEditorStep {
  std::optional<std::string> rewritten;
  std::vector<std::string> identifiers;
  std::vector<std::string> tagged;
};
CodeEditorStep code_editor_step(std::string_view text, front_app::AppSurface surface,
                                std::optional<std::string_view> app_bundle_id, const EditorContext* context,
                                const settings::Injection& injection, const settings::Dictionary& dictionary);

FileMode file_mode(const EditorContext* context, const settings::Injection& injection);
PassResult file_pass(std::string_view text, const EditorContext& context, FileMode mode);
std::string identifier_pass(std::string_view text, const EditorContext* context, const settings::Dictionary& dictionary);

}  // namespace vorbellix::context::ide
