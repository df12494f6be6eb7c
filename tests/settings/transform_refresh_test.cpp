/*
 * Checks how stored copies of shipped transforms are brought up to the present shipped records. A
 * stored transform is made by editing a shipped record, put into a Settings tree and passed to
 * refresh_shipped_transforms, whose return value says whether the tree changed. A copy is
 * recognised by its id together with its prompt text, so the table of earlier prompts is pinned
 * first by id, byte length and opening. A separate comparison, matches_shipped_transform, is
 * checked at the end against edits of one record.
 */
#include "settings/internal/transform_refresh.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "settings/shipped_transforms.hpp"

namespace vorbellix::settings::transform_refresh {
namespace {

// Returns a copy, so a test can edit the record without touching the shipped list.
Transform shipped(std::string_view id) {
  for (auto& t : builtin_transforms())
    if (t.id == id) return t;
  throw std::runtime_error("no shipped transform " + std::string(id));
}

// The byte length is part of the key because one id can have several earlier prompts: clean has
// five, and those of 675 and 872 bytes share their opening, as do those of 3329 and 3498.
std::string_view earlier(std::string_view id, std::size_t bytes) {
  for (const auto& p : earlier_prompts())
    if (p.id == id && p.system.size() == bytes) return p.system;
  throw std::runtime_error("no earlier prompt");
}

TEST(EarlierPrompts, EachHasItsTransformLengthAndOpening) {
  struct Row {
    std::string_view id;
    std::size_t bytes;
    std::string_view opening;
  };
  const Row rows[] = {
      {"code", 661, "The text is being typed into a code editor. Convert spoken code to code:"},
      {"clean", 218, "Fix punctuation, capitalization, and obvious speech-recognition errors. Remove filler word"},
      {"clean", 675, "Edit as little as possible. Fix punctuation, capitalization and obvious speech-recognition"},
      {"clean", 872, "Edit as little as possible. Fix punctuation, capitalization and obvious speech-recognition"},
      {"clean", 3329, "Punctuate and capitalize the transcript like a careful typist, not an editor:"},
      {"clean", 3498, "Punctuate and capitalize the transcript like a careful typist, not an editor:"},
      {"casual", 85, "Light cleanup only. Keep it conversational. Keep emoji if dictated. Do not formalize."},
      {"professional_email", 187, "Rewrite into polished, concise professional English suitable for a client or colleague."},
      {"professional_email", 255, "Rewrite into a polished, concise professional message suitable for a client or colleague."},
  };
  const auto prompts = earlier_prompts();
  // Has to abort on a mismatch, since the loop uses one index for both lists. A new earlier prompt
  // needs its row at the same position.
  ASSERT_EQ(prompts.size(), std::size(rows));
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    SCOPED_TRACE(rows[i].bytes);
    EXPECT_EQ(prompts[i].id, rows[i].id);
    EXPECT_EQ(prompts[i].system.size(), rows[i].bytes);
    EXPECT_TRUE(prompts[i].system.starts_with(rows[i].opening));
    // If an earlier prompt equalled the present one, its text could no longer mark a copy as
    // outdated.
    EXPECT_NE(prompts[i].system, shipped(rows[i].id).system);
  }
}

struct Row {
  const char* name;
  // Both records come from functions, so they are built inside the loop under the row's trace and
  // not while the table is set up.
  std::function<Transform()> stored;
  std::function<Transform()> expected;
  // The value the refresh must return. It is true even when the builtin flag is the one thing
  // corrected.
  bool changed;
};

TEST(TransformRefresh, Items) {
  const Row rows[] = {
      {"unflagged copy of an earlier clean prompt is brought up to date",
       [] {
         Transform t = shipped("clean");
         // With the flag off, the id and the 218-byte prompt are what mark this as a shipped copy.
         t.builtin = false;
         t.system = earlier("clean", 218);
         // Name, description and needs_spoken_code go back to the shipped values along with the
         // prompt.
         t.name = "Tidy";
         t.description = "old";
         t.needs_spoken_code = true;
         // Shortcut and model are the user's choices and survive the refresh.
         t.hotkey = "Ctrl+9";
         t.model = ModelPair{"ollama", "qwen"};
         return t;
       },
       [] {
         Transform t = shipped("clean");
         t.hotkey = "Ctrl+9";
         t.model = ModelPair{"ollama", "qwen"};
         return t;
       },
       true},
      {"earlier code prompt keeps the stored kind and steps",
       [] {
         Transform t = shipped("code");
         t.builtin = false;
         t.system = earlier("code", 661);
         // The stored kind and steps stay, although the prompt beside them is replaced.
         t.kind = TransformKind::Rules;
         t.steps = {Step{Step::Trim{}}};
         return t;
       },
       [] {
         Transform t = shipped("code");
         t.kind = TransformKind::Rules;
         t.steps = {Step{Step::Trim{}}};
         return t;
       },
       true},
      {"unflagged exact copy is only flagged",
       [] {
         Transform t = shipped("bullets");
         t.builtin = false;
         t.hotkey = "Opt+8";
         return t;
       },
       [] {
         Transform t = shipped("bullets");
         t.hotkey = "Opt+8";
         return t;
       },
       true},
      {"flagged copy with a stale name and flag gets the shipped ones",
       [] {
         Transform t = shipped("technical");
         // The prompt is current here, yet a changed name on a flagged copy is still reset.
         t.name = "Terminal";
         t.needs_spoken_code = false;
         return t;
       },
       [] { return shipped("technical"); }, true},
      {"flagged up-to-date copy is left", [] { return shipped("casual"); }, [] { return shipped("casual"); }, false},
      {"the user's own text under a shipped id is never touched",
       [] {
         Transform t = shipped("clean");
         t.builtin = false;
         // This matches neither the shipped prompt nor an earlier one, so the id alone does not
         // make it a shipped copy.
         t.system = "My own way of cleaning.";
         return t;
       },
       [] {
         Transform t = shipped("clean");
         t.builtin = false;
         t.system = "My own way of cleaning.";
         return t;
       },
       false},
      {"flagged transform of an id that ships nothing is left",
       [] {
         Transform t = shipped("clean");
         // Neither the flag nor the earlier prompt text counts when no shipped record has this id.
         t.id = "mine";
         t.system = std::string(earlier("clean", 218));
         return t;
       },
       [] {
         Transform t = shipped("clean");
         t.id = "mine";
         t.system = std::string(earlier("clean", 218));
         return t;
       },
       false},
      {"an earlier prompt under another id is not recognised",
       [] {
         Transform t = shipped("bullets");
         t.builtin = false;
         // The 85-byte prompt belongs to casual; under bullets it is taken as the user's own text.
         t.system = std::string(earlier("casual", 85));
         return t;
       },
       [] {
         Transform t = shipped("bullets");
         t.builtin = false;
         t.system = std::string(earlier("casual", 85));
         return t;
       },
       false},
      {"an earlier prompt with one byte more is not recognised",
       [] {
         Transform t = shipped("casual");
         t.builtin = false;
         // This makes 86 bytes instead of 85: the match is exact, without trimming.
         t.system = std::string(earlier("casual", 85)) + " ";
         return t;
       },
       [] {
         Transform t = shipped("casual");
         t.builtin = false;
         t.system = std::string(earlier("casual", 85)) + " ";
         return t;
       },
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Settings s;
    s.transforms.items = {r.stored()};
    EXPECT_EQ(refresh_shipped_transforms(s), r.changed);
    ASSERT_EQ(s.transforms.items.size(), 1u);
    EXPECT_EQ(s.transforms.items[0], r.expected());
  }
}

TEST(TransformRefresh, EveryEarlierPromptIsReplaced) {
  for (const auto& p : earlier_prompts()) {
    SCOPED_TRACE(std::to_string(p.system.size()));
    Settings s;
    Transform t = shipped(p.id);
    t.builtin = false;
    t.system = p.system;
    s.transforms.items = {t};
    EXPECT_TRUE(refresh_shipped_transforms(s));
    // Model and hotkey were left as shipped, so the refreshed item must equal the whole shipped
    // record.
    EXPECT_EQ(s.transforms.items[0], shipped(p.id));
  }
}

TEST(TransformRefresh, FreshTreeIsLeft) {
  Settings s;
  EXPECT_FALSE(refresh_shipped_transforms(s));
  EXPECT_EQ(s, default_settings());
}

// Model, hotkey, builtin and needs_spoken_code do not count in this comparison, while steps, kind
// and description do: one full stop added to the description is enough for false. An id that ships
// nothing, such as clean2, gives false too.
TEST(TransformRefresh, ShippedComparisonIgnoresModelShortcutAndFlags) {
  struct Case {
    const char* name;
    std::function<void(Transform&)> edit;
    bool matches;
  };
  const Case cases[] = {
      {"as shipped", [](Transform&) {}, true},
      {"other model, shortcut and flags",
       [](Transform& t) {
         t.model = ModelPair{"p", "m"};
         t.hotkey.reset();
         t.builtin = false;
         t.needs_spoken_code = true;
       },
       true},
      {"a step added", [](Transform& t) { t.steps.push_back(Step{Step::Trim{}}); }, false},
      {"kind rules", [](Transform& t) { t.kind = TransformKind::Rules; }, false},
      {"description edited", [](Transform& t) { t.description += "."; }, false},
      {"unknown id", [](Transform& t) { t.id = "clean2"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transform t = shipped("clean");
    c.edit(t);
    EXPECT_EQ(matches_shipped_transform(t), c.matches);
  }
}

}  // namespace
}  // namespace vorbellix::settings::transform_refresh
