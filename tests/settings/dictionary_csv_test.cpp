/*
 * Checks the dictionary import from its smallest step to the whole command: a line is split into
 * fields, a file is parsed into rows, the rows are merged into a Dictionary, and the changed
 * settings are published and returned. The table tests work on plain values. The fixture tests go
 * through the file or dialog entry point, with tree_ as the running settings and published_
 * collecting what the publish callback receives. A failed or cancelled import must publish
 * nothing.
 */
#include "settings/dictionary_csv.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::settings::dictionary_csv {
namespace {

namespace stdfs = std::filesystem;
using Fields = std::vector<std::string>;
using Lines = std::vector<std::uint64_t>;

TEST(DictionaryCsv, SplitsFields) {
  struct Row {
    const char* name;
    std::string line;
    Fields fields;
  };
  // Quotes toggle quoting anywhere in a field. In ab"c,d"e,f the first quote makes the next comma
  // plain text and the second ends that, so the fields are abc,de and f. Trimming comes after
  // unquoting, which is why the spaces inside " a " go as well.
  const Row rows[] = {
      {"plain fields trimmed", "Kubernetes, kuber netes ,, cube ernetes", {"Kubernetes", "kuber netes", "", "cube ernetes"}},
      {"quoted commas stay", R"("x, y","hi")", {"x, y", "hi"}},
      {"doubled quote inside quotes", R"(a,"say ""hi""")", {"a", R"(say "hi")"}},
      {"quote in mid-field opens quoting", R"(ab"c,d"e,f)", {"abc,de", "f"}},
      {"comma right after a closing quote ends the field", R"("a",b)", {"a", "b"}},
      {"quoting that never closes ends with the line", R"(a,"b,c)", {"a", "b,c"}},
      {"quoted field trimmed too", R"(" a ", b)", {"a", "b"}},
      {"empty quotes give an empty field", R"("",x)", {"", "x"}},
      {"trailing comma gives an empty last field", "a,", {"a", ""}},
      {"one field", "alone", {"alone"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(split_line(r.line), r.fields);
  }
}

// One import traced from file text to merged dictionary. With replacements set, a row is a from,to
// pair; otherwise it is a term followed by any number of variants. skipped holds line numbers
// counted from 1, and added counts new entries only.
struct MergeRow {
  const char* name;
  bool replacements;
  Dictionary before;
  std::string file;
  Dictionary after;
  std::uint64_t added;
  Lines skipped;
};

// Sets only the replacements; the other members keep their defaults, so the whole Dictionary can
// be compared.
Dictionary with_replacements(std::vector<Replacement> r) {
  Dictionary d;
  d.replacements = std::move(r);
  return d;
}
Dictionary with_terms(std::vector<Term> t) {
  Dictionary d;
  d.terms = std::move(t);
  return d;
}

TEST(DictionaryCsv, ParsesAndMerges) {
  const MergeRow rows[] = {
      {"byte-order mark before the header", false, {}, "\xEF\xBB\xBF\xEF\xBB\xBFTerm,Variants\nKafka,kafka\n",
       with_terms({{"Kafka", {"kafka"}}}), 1, {}},
      {"replacements header on line 1 in capitals", true, {}, "FROM , TO\r\nteh,the\r\n",
       with_replacements({{"teh", "the"}}), 1, {}},
      {"header word after line 1 is data", true, {}, "teh,the\n\nFROM , TO\n",
       with_replacements({{"teh", "the"}, {"FROM", "TO"}}), 2, {}},
      {"Russian header words", false, {}, "Термин,Варианты\n", {}, 0, {}},
      {"из as a header of a terms file", false, {}, "ИЗ,В\nx\n", with_terms({{"x", {}}}), 1, {}},
      {"header after a comment on line 1 is data", false, {}, "# my words\nterm,variants\n",
       with_terms({{"term", {"variants"}}}), 1, {}},
      {"blank and comment lines count but never skip", true, {}, "\n   # note\n\t\nteh,\n",
       {}, 0, {4}},
      {"unusable replacement rows", true, {}, "a,b\n\n\nteh,\nteh\n,the\nteh,the,extra\n",
       with_replacements({{"a", "b"}, {"teh", "the"}}), 2, {4, 5, 6}},
      {"existing from gets the new to; case counts", true, with_replacements({{"teh", "the"}}),
       "teh,THE\nTeh,the\n", with_replacements({{"teh", "THE"}, {"Teh", "the"}}), 1, {}},
      {"quoted fields", true, {}, "\"x, y\",\"hi\"\nq,\"say \"\"hi\"\"\"\n",
       with_replacements({{"x, y", "hi"}, {"q", "say \"hi\""}}), 2, {}},
      {"variants merged into an existing term", false, {},
       "Kubernetes, kuber netes ,, cube ernetes\nKubernetes,cube ernetes,koobernetes\n",
       with_terms({{"Kubernetes", {"kuber netes", "cube ernetes", "koobernetes"}}}), 1, {}},
      {"term alone, and a row without a term", false, {}, "solo\n,orphan\n", with_terms({{"solo", {}}}), 1, {2}},
      {"duplicates inside one new row stay", false, {}, "k8s,kates,kates\n", with_terms({{"k8s", {"kates", "kates"}}}),
       1, {}},
      {"a known variant is not added twice", false, with_terms({{"k8s", {"kates"}}}), "k8s,kates,kay\n",
       with_terms({{"k8s", {"kates", "kay"}}}), 0, {}},
      {"two rows with one from add one replacement", true, {}, "a,1\na,2\n", with_replacements({{"a", "2"}}), 1, {}},
      {"of two equal keys the first is merged into", false, with_terms({{"k", {"a"}}, {"k", {"b"}}}), "k,b,b\nk,c\n",
       with_terms({{"k", {"a", "b", "c"}}, {"k", {"b"}}}), 0, {}},
      {"a later row merges into a term an earlier row added", false, {}, "k,a,a\nk,a,b\n",
       with_terms({{"k", {"a", "a", "b"}}}), 1, {}},
      {"empty file", true, {}, "", {}, 0, {}},
      {"only comments", false, {}, "# a\n#b", {}, 0, {}},
      {"last line without a line feed, stray carriage return trimmed", true, {}, "a,b\nc,d\r",
       with_replacements({{"a", "b"}, {"c", "d"}}), 2, {}},
      {"terms file ignores replacements and the other way round", false, with_replacements({{"a", "b"}}), "a,c\n",
       [] {
         // The expected value holds both lists: a terms import must leave the replacements alone,
         // even when a term equals an existing from.
         Dictionary d = with_replacements({{"a", "b"}});
         d.terms = {{"a", {"c"}}};
         return d;
       }(),
       1, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const CsvRows parsed = parse_rows(r.file, r.replacements);
    Dictionary d = r.before;
    // Both flags are set to false on each side, so a merge that reset them to other values would
    // fail the comparison.
    d.enabled = false;
    d.learn_from_edits = false;
    Dictionary want = r.after;
    want.enabled = false;
    want.learn_from_edits = false;
    // Rows are merged in order, each seeing the result of those before it. a,1 then a,2 adds one
    // replacement, and the second row only changes its value to 2. A new term keeps its variants
    // as written, so k,a,a gives a twice; a following k,a,b finds a present and appends just b.
    EXPECT_EQ(merge_rows(d, parsed), r.added);
    EXPECT_EQ(d, want);
    EXPECT_EQ(parsed.skipped, r.skipped);
  }
}

class DictionaryCsvImport : public ::testing::Test {
 public:
  // The callback captures this, so the returned object must not outlive the fixture.
  RunningSettings running() {
    return RunningSettings{tree_, [this](const Settings& s) { published_.push_back(s); }};
  }
  std::string file(const std::string& text) {
    return testing::write_text(home_.root() / "words.csv", text).string();
  }

  testing::TempHome home_;
  core::Guarded<Settings> tree_{"settings"};
  std::vector<Settings> published_;
  core::log::Capture log_;
};

TEST_F(DictionaryCsvImport, MergesPublishesAndAnswers) {
  // The test's own lock: only a test that means to poisons it.
  (void)tree_.with([](Settings& s) { s.dictionary.replacements = {{"teh", "the"}}; });
  auto got = import_dictionary_csv_file(running(), file("from,to\nteh,THE\nrecieve,receive\nx\n"), true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->added, 1u);
  EXPECT_EQ(got->skipped, Lines{4});
  const std::vector<Replacement> want = {{"teh", "THE"}, {"recieve", "receive"}};
  EXPECT_EQ(got->settings.dictionary.replacements, want);
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0], got->settings);
  // The answer, the published copy and the running tree must agree, or the caller would show
  // settings other than those in force.
  EXPECT_EQ(settings_snapshot(tree_), got->settings);
  EXPECT_TRUE(log_.contains(core::log::Level::Info, "dictionary import: 1 new, 1 lines skipped"));
  // One summary line per import, with no extra line for the skipped row.
  EXPECT_EQ(log_.of(kCommandsLogTarget).size(), 1u);
}

TEST_F(DictionaryCsvImport, EmptyFileIsStillPublished) {
  auto got = import_dictionary_csv_file(running(), file(""), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->added, 0u);
  EXPECT_TRUE(got->skipped.empty());
  // An import that changes nothing still publishes, so listeners cannot take a notice as proof of
  // a difference.
  EXPECT_EQ(published_.size(), 1u);
  EXPECT_EQ(serialize_dictionary_import(*got),
            R"({"added":0,"skipped":[],"settings":)" + serialize_settings_ipc(default_settings()) + "}");
}

TEST_F(DictionaryCsvImport, FailuresChangeNothing) {
  struct Row {
    const char* name;
    std::function<std::string(DictionaryCsvImport&)> path;
    std::function<std::string(const std::string&)> error;
    bool poison = false;
  };
  // The paths are functions because the files can be made only once the fixture's temporary folder
  // exists. Each error builder gets the same path, since the messages quote it.
  const Row rows[] = {
      {"missing file", [](DictionaryCsvImport& t) { return (t.home_.root() / "none.csv").string(); },
       [](const std::string& p) { return "could not read " + p + ": No such file or directory"; }},
      {"not UTF-8", [](DictionaryCsvImport& t) { return t.file("caf\xE9,cafe\n"); },
       [](const std::string& p) { return "could not read " + p + ": stream did not contain valid UTF-8"; }},
      {"a folder", [](DictionaryCsvImport& t) { return t.home_.root().string(); },
       [](const std::string& p) { return "could not read " + p + ": Is a directory"; }},
      {"merged, too large for the settings file",
       [](DictionaryCsvImport& t) { return t.file(std::string(11u << 20, '\x01') + ",x\n"); },
       [](const std::string& p) {
         return "could not import " + p +
                ": the settings would take 67 MB written out, more than the 64 MB a settings file may hold: "
                "import fewer or shorter entries";
       }},
      {"poisoned lock", [](DictionaryCsvImport& t) { return t.file("a,b\n"); },
       [](const std::string&) { return std::string("settings lock poisoned"); }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.poison) {
      // An exception that unwinds past the guard poisons the lock; catching it lets the test go
      // on. Nothing here clears the poison, so this row has to stay last.
      try {
        auto guard = tree_.lock();
        throw std::runtime_error("fault while holding the settings");
      } catch (const std::runtime_error&) {
      }
    }
    const std::string path = r.path(*this);
    auto got = import_dictionary_csv_file(running(), path, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.error(path));
    EXPECT_TRUE(published_.empty());
    // The poisoned tree is not read back, as taking a snapshot needs the same lock.
    if (!r.poison) {
      EXPECT_EQ(settings_snapshot(tree_), default_settings());
    }
  }
}

TEST_F(DictionaryCsvImport, DialogAnswers) {
  platform::headless::ScriptedFileDialogs dialogs;
  // direct runs the dialog job at once on the calling thread. dropping discards the job, so the
  // answer the import waits for can never arrive.
  const file_choice::DialogHost direct{dialogs, [](std::function<void()> job) { job(); }};
  const file_choice::DialogHost dropping{dialogs, [](std::function<void()>) {}};

  // Cancelled: null, nothing published.
  auto cancelled = choose_and_import_dictionary_csv(running(), direct, false);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "null");
  EXPECT_TRUE(published_.empty());
  ASSERT_EQ(dialogs.open_requests.size(), 1u);
  // A reference into dialogs.open_requests: use it before the next dialog is opened, since a
  // growing vector may move its elements.
  const auto& req = dialogs.open_requests[0];
  EXPECT_TRUE(req.title.empty());
  EXPECT_FALSE(req.multiple);
  ASSERT_EQ(req.filters.size(), 1u);
  EXPECT_EQ(req.filters[0].name, "CSV");
  EXPECT_EQ(req.filters[0].extensions, (Fields{"csv", "txt"}));

  auto gone = choose_and_import_dictionary_csv(running(), dropping, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the file dialog went away");

  // A dialog may answer with a URL instead of a path. Only one that names a local file is usable,
  // so a web address is refused before anything is read.
  dialogs.answer_open({"https://example.com/words.csv"});
  auto not_path = choose_and_import_dictionary_csv(running(), direct, false);
  ASSERT_FALSE(not_path);
  EXPECT_EQ(not_path.error().message(), "URL is not a valid path");
  EXPECT_TRUE(published_.empty());

  const std::string path = file("Kafka\n");
  dialogs.answer_open({"file://" + path});
  auto chosen = choose_and_import_dictionary_csv(running(), direct, false);
  ASSERT_TRUE(chosen) << chosen.error().message();
  const Settings now = settings_snapshot(tree_);
  EXPECT_EQ(now.dictionary.terms, (std::vector<Term>{{"Kafka", {}}}));
  EXPECT_EQ(*chosen, R"({"added":1,"skipped":[],"settings":)" + serialize_settings_ipc(now) + "}");
  // Still one: of the four dialog runs only this last one got as far as publishing.
  EXPECT_EQ(published_.size(), 1u);
}

}  // namespace
}  // namespace vorbellix::settings::dictionary_csv
