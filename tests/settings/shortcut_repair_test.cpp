/*
 * Checks the pass that makes keyboard shortcuts unique across hotkeys, snippets and transforms.
 * The table test edits a fresh tree, runs repair_shortcuts on it and compares the tree, the
 * warnings and the returned flag. A later holder of a combination gives way: a hotkey moves to the
 * first free fallback or is emptied, while a snippet or transform just loses its shortcut. The
 * last two tests call used_combos and repair_default_shortcut, the parts that list the
 * combinations in use and settle one shortcut.
 */
#include "settings/internal/shortcut_repair.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace vorbellix::settings::shortcut_repair {
namespace {

Snippet snippet(std::string id, std::optional<std::string> hotkey) {
  return Snippet{std::move(id), "trigger " + id, "body", std::move(hotkey)};
}

// Returns a reference into the tree, so a row can edit the transform in place; an unknown id
// throws, so a mistyped one cannot pass as an edit that did nothing.
Transform& transform(Settings& s, std::string_view id) {
  for (auto& t : s.transforms.items)
    if (t.id == id) return t;
  throw std::runtime_error("no transform " + std::string(id));
}

struct Row {
  const char* name;
  std::function<void(Settings&)> input;     // edits a fresh tree
  // Runs on a copy of the edited input, so it states only what the pass itself changes; an empty
  // function means the tree must stay as it was.
  std::function<void(Settings&)> expected;  // edits the input into what the pass must leave
  std::vector<std::string> warnings;
  bool changed;
};

TEST(ShortcutRepair, Pass) {
  const Row rows[] = {
      {"fresh tree moves nothing", [](Settings&) {}, [](Settings&) {}, {}, false},
      {"clash moves to the first free fallback",
       [](Settings& s) { s.hotkeys.primary.combo = "Opt+Shift+E"; },
       [](Settings& s) { s.hotkeys.command_mode = "Opt+Shift+K"; },
       {"shortcut Opt+Shift+E was used twice; moved to Opt+Shift+K"}, true},
      {"the dictation keys win whatever the field order",
       [](Settings& s) { s.hotkeys.scratchpad = "alt+space"; },
       [](Settings& s) { s.hotkeys.scratchpad = "Opt+Shift+K"; },
       {"shortcut alt+space was used twice; moved to Opt+Shift+K"}, true},
      {"aliases of one modifier clash",
       [](Settings& s) { s.hotkeys.undo_edit = "opt+shift+p"; },  // examined before repolish_last
       [](Settings& s) { s.hotkeys.repolish_last = "Opt+Shift+K"; },
       {"shortcut Option+Shift+P was used twice; moved to Opt+Shift+K"}, true},
      {"a fallback taken earlier in the pass is not taken again",
       [](Settings& s) {
         // Both spell the combination opt+space. Cancel is examined first and takes Opt+Shift+K,
         // so paste_last must go on to Ctrl+Opt+E.
         s.hotkeys.cancel = "Alt+Space";
         s.hotkeys.paste_last = "Option+Space";
       },
       [](Settings& s) {
         s.hotkeys.cancel = "Opt+Shift+K";
         s.hotkeys.paste_last = "Ctrl+Opt+E";
       },
       {"shortcut Alt+Space was used twice; moved to Opt+Shift+K",
        "shortcut Option+Space was used twice; moved to Ctrl+Opt+E"},
       true},
      {"all fallbacks in use clears the shortcut",
       [](Settings& s) {
         s.hotkeys.mark = "ctrl+option+e";  // never examined, still in use
         // With mark above and the transform below, this takes the last free fallback away,
         // although snippets and transforms are examined after the hotkeys. Availability therefore
         // has to be judged against the whole tree and not just against what was claimed so far.
         s.snippets.items = {snippet("a", "Opt+Shift+K")};
         transform(s, "clean").hotkey = "Ctrl+Opt+K";
         s.hotkeys.paste_last = "Escape";
       },
       [](Settings& s) { s.hotkeys.paste_last = ""; },
       {"shortcut Escape was used twice; moved to nothing"}, true},
      {"mark sharing a combination is left alone",
       [](Settings& s) { s.hotkeys.mark = "Opt+Shift+N"; }, [](Settings&) {}, {}, false},
      {"snippet clashing with a hotkey loses its shortcut",
       [](Settings& s) { s.snippets.items = {snippet("a", "Opt+9"), snippet("b", "escape")}; },
       [](Settings& s) { s.snippets.items[1].hotkey.reset(); },
       {"shortcut escape was used twice; moved to nothing"}, true},
      {"transform clashing with a snippet loses its shortcut",
       [](Settings& s) {
         s.snippets.items = {snippet("a", "Opt+9")};
         // Option and Opt are one modifier, so this equals the snippet's Opt+9; snippets come
         // before transforms, and the transform loses.
         transform(s, "code").hotkey = "Option+9";
       },
       [](Settings& s) { transform(s, "code").hotkey.reset(); },
       {"shortcut Option+9 was used twice; moved to nothing"}, true},
      {"two transforms on one combination: the later loses it",
       [](Settings& s) { transform(s, "casual").hotkey = "OPT+1"; },
       [](Settings& s) { transform(s, "casual").hotkey.reset(); },
       {"shortcut OPT+1 was used twice; moved to nothing"}, true},
      {"empty snippet and transform shortcuts become none without a change",
       [](Settings& s) {
         // Empty text turns into no shortcut in memory, yet the pass returns false, so this
         // tidying does not count as a repair.
         s.snippets.items = {snippet("a", "")};
         transform(s, "code").hotkey = "";
       },
       [](Settings& s) {
         s.snippets.items[0].hotkey.reset();
         transform(s, "code").hotkey.reset();
       },
       {}, false},
      {"unparsable text is neither changed nor claimed",
       [](Settings& s) {
         s.hotkeys.primary.combo = "Alt+Bogus";
         s.hotkeys.cancel = "Alt+Space+Space+Q";
         // Snippet b repeats the primary combo letter for letter and still keeps it: text that
         // does not parse cannot clash.
         s.snippets.items = {snippet("a", "Bogus"), snippet("b", "Alt+Bogus")};
       },
       [](Settings&) {}, {}, false},
      {"blank hotkey text stays as stored",
       [](Settings& s) {
         s.hotkeys.cancel = "  ";
         s.hotkeys.translate = "";
         // A single space is kept, unlike the empty text in the row above that becomes none.
         s.snippets.items = {snippet("a", " ")};
       },
       [](Settings&) {}, {}, false},
      {"a shortcut equal to no other moves nothing",
       [](Settings& s) { s.hotkeys.primary.combo = "Ctrl+Opt+E"; }, [](Settings&) {}, {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Made anew for each row, so the warnings of one row do not count in the next.
    core::log::Capture log;
    Settings s;
    r.input(s);
    Settings want = s;
    r.expected(want);
    EXPECT_EQ(repair_shortcuts(s), r.changed);
    EXPECT_EQ(s, want);
    std::vector<std::string> warnings;
    for (const auto& rec : log.of(kLogTarget)) {
      EXPECT_EQ(rec.level, core::log::Level::Warn);
      warnings.push_back(rec.message);
    }
    EXPECT_EQ(warnings, r.warnings);
  }
}

TEST(ShortcutRepair, UsedListHoldsEveryParsableShortcutOnceInOrder) {
  Settings s;
  s.hotkeys.cancel = "";
  s.hotkeys.translate = "Bogus";
  // Combinations come out in normal form, hotkeys first, then snippets, then transforms: Opt+9 is
  // listed as opt+9 just before opt+1. The empty, unparsable and absent shortcuts add nothing.
  s.snippets.items = {snippet("a", std::nullopt), snippet("b", "Opt+9")};
  const std::vector<std::string> want = {
      "opt+space", "opt+shift+space", "opt+shift+p", "opt+s", "ctrl+cmd+v", "opt+shift+z", "opt+shift+e",
      "opt+shift+n", "opt+shift+a", "opt+shift+m", "opt+shift+l", "opt+9", "opt+1", "opt+2", "opt+3",
  };
  EXPECT_EQ(used_combos(s), want);
}

TEST(ShortcutRepair, OneStepClaimsOrMoves) {
  std::vector<std::string> claimed;
  const std::vector<std::string> used = {"opt+shift+e"};
  bool changed = false;
  std::string a = "Opt+Shift+E";
  // The shortcut is in the used list because it is itself in use. That is no clash; only a
  // combination already claimed is one.
  repair_default_shortcut(a, true, claimed, used, changed);
  EXPECT_EQ(claimed, std::vector<std::string>{"opt+shift+e"});
  EXPECT_FALSE(changed);

  // Normalizes to the claimed opt+shift+e, so it moves, and its new combination is claimed in
  // turn.
  std::string b = "option+shift+e";
  repair_default_shortcut(b, true, claimed, used, changed);
  EXPECT_EQ(b, "Opt+Shift+K");
  EXPECT_EQ(claimed, (std::vector<std::string>{"opt+shift+e", "opt+shift+k"}));
  EXPECT_TRUE(changed);

  // Reset so that the true expected below can come only from the third call.
  changed = false;
  std::string c = "Opt+Shift+K";
  // False forbids a fallback: Ctrl+Opt+E is free here, yet the text is emptied and nothing more is
  // claimed.
  repair_default_shortcut(c, false, claimed, used, changed);
  EXPECT_EQ(c, "");
  EXPECT_TRUE(changed);
  EXPECT_EQ(claimed.size(), 2u);
}

}  // namespace
}  // namespace vorbellix::settings::shortcut_repair
