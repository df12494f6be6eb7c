/*
 * Exercises the writes that belong to a dictation: inserting its row, marking it as injected,
 * attaching the recording and counting the dictionary terms used. Stored values are read back with
 * plain SQL on the fixture's connection, so a mistake in the code that reads entries cannot mask
 * one in the writes. The sync queue is shared between the steps of a test and has to be drained
 * before the step under test, or its count would include earlier changes.
 */
#include "history/dictation.hpp"

#include "fixture.hpp"

namespace vorbellix::history::testing {
namespace {

class DictationRows : public HistoryFixture {
 protected:
  // Columns as stored, before any reading rules apply. The injected flag starts at -1, so a lookup
  // that finds no row cannot pass for the 0 or 1 the tests expect.
  struct Read {
    std::optional<std::string> polished, llm_provider, sync_id, applied, latency;
    std::optional<double> confidence;
    std::optional<std::int64_t> low;
    std::int64_t injected = -1;
    bool audio_null = false;
  };
  Read read(std::int64_t id) {
    Read out;
    // Values are fetched by position, so the SELECT list and the indices 0 to 8 have to change
    // together.
    auto v = sqlite::query_one(
        conn(),
        "SELECT polished_text, llm_provider, sync_id, applied, latency_ms_json, language_confidence,"
        " language_low_confidence, injected_ok, audio IS NULL AND audio_ms IS NULL AND audio_format IS NULL"
        " FROM entries WHERE id = ?1",
        {id}, [&](const sqlite::Row& r) {
          out.polished = *r.get<std::optional<std::string>>(0);
          out.llm_provider = *r.get<std::optional<std::string>>(1);
          out.sync_id = *r.get<std::optional<std::string>>(2);
          out.applied = *r.get<std::optional<std::string>>(3);
          out.latency = *r.get<std::optional<std::string>>(4);
          out.confidence = *r.get<std::optional<double>>(5);
          auto low = r.get<std::optional<std::int64_t>>(6);
          out.low = *low;
          out.injected = *r.get<std::int64_t>(7);
          out.audio_null = *r.get<bool>(8);
          return 0;
        });
    // Two layers are checked: the query worked and it found a row. An ASSERT cannot stand here
    // because it needs a function returning void.
    EXPECT_TRUE(v && *v);
    return out;
  }
};

TEST_F(DictationRows, ColumnsAsWritten) {
  struct Row {
    const char* name;
    DictationRow row;
    std::optional<std::string> sync_id;
    std::string applied;
  } rows[] = {
      {"rules only, unchanged", {.raw_text = "hi", .stt_provider = "local.whisper", .stt_model = "base",
                                 .latency_ms_json = "{}", .applied = {2, {}}},
       std::string("018f0000-0000-7000-8000-000000000001"), R"({"dictionary":2,"transforms":[]})"},
      {"model clean-up, confident", {.raw_text = "hi", .polished_text = "Hi.", .stt_provider = "openai",
                                     .stt_model = "whisper-1", .llm_provider = "openai", .llm_model = "gpt",
                                     .latency_ms_json = R"({"recording":2450,"prepare":12,"stt":310})",
                                     .cost_usd = 0.25, .language_confidence = 0.75, .language_low_confidence = false,
                                     .applied = {0, {"Clean"}}},
       std::nullopt, R"({"dictionary":0,"transforms":["Clean"]})"},
      {"uncertain", {.raw_text = "x", .stt_provider = "p", .stt_model = "m", .latency_ms_json = "{}",
                     .language_confidence = 0.5, .language_low_confidence = true},
       std::string("018f0000-0000-7000-8000-000000000002"), R"({"dictionary":0,"transforms":[]})"},
  };
  for (const auto& r : rows) {
    // Without this, the item queued by the first row would still be pending at the third, giving 2
    // instead of 1.
    queue_->take_all();
    auto id = db::insert_dictation(h(), r.row, "2025-03-15T12:00:00+00:00", r.sync_id);
    ASSERT_TRUE(id) << r.name << ": " << id.error().message();
    const Read got = read(*id);
    EXPECT_EQ(got.polished, r.row.polished_text) << r.name;
    EXPECT_EQ(got.llm_provider, r.row.llm_provider) << r.name;
    EXPECT_EQ(got.sync_id, r.sync_id) << r.name;
    EXPECT_EQ(got.applied, r.applied) << r.name;
    EXPECT_EQ(got.latency, r.row.latency_ms_json) << r.name;
    EXPECT_EQ(got.confidence, r.row.language_confidence) << r.name;
    // The flag has three states: true is stored as 1, false as 0 and an unset value as NULL, so
    // false must stay distinct from unset.
    EXPECT_EQ(got.low, r.row.language_low_confidence ? std::optional<std::int64_t>(*r.row.language_low_confidence)
                                                      : std::nullopt)
        << r.name;
    EXPECT_EQ(got.injected, 0) << r.name;
    EXPECT_TRUE(got.audio_null) << r.name;
    // Only a row with a sync id is queued for sync.
    EXPECT_EQ(queue_->pending().size(), r.sync_id ? 1u : 0u) << r.name;
  }
}

TEST_F(DictationRows, InjectedAndAudioLater) {
  const auto id = *db::insert_dictation(h(), {.raw_text = "a", .stt_provider = "p", .stt_model = "m"},
                                        "2025-03-15T12:00:00+00:00", std::string("018f0000-0000-7000-8000-000000000003"));
  // Inserting with a sync id queues an item; dropping it here leaves the 1 counted below to
  // mark_injected alone.
  queue_->take_all();
  ASSERT_TRUE(db::mark_injected(h(), id));
  EXPECT_EQ(read(id).injected, 1);
  EXPECT_EQ(queue_->take_all().size(), 1u);

  // 48 bytes of value 7 are no real recording; the stored length is compared, not the content.
  const std::vector<std::uint8_t> wav(44 + 4, 7);
  ASSERT_TRUE(db::store_dictation_audio(h(), id, wav, 5000, "wav"));
  EXPECT_EQ(count("SELECT audio_ms FROM entries WHERE id = " + std::to_string(id)), 5000);
  EXPECT_EQ(count("SELECT length(audio) FROM entries WHERE audio_format = 'wav'"), 48);
  EXPECT_TRUE(queue_->pending().empty());
  // A row deleted meanwhile: nothing changes, no error.
  EXPECT_TRUE(db::store_dictation_audio(h(), id + 100, wav, 1, "wav"));
}

TEST_F(DictationRows, TermUseCounts) {
  const std::vector<dictionary::TermUse> first{{"Docker", 3}, {"Figma", 1}};
  ASSERT_TRUE(db::count_term_uses(h(), first, "2025-03-15T12:00:00+00:00"));
  // Uses add up per term, 3 + 2 = 5 for Docker, and its last_used moves to the second date. Figma
  // is absent from this call and keeps the first date, so each date matches one row.
  const std::vector<dictionary::TermUse> second{{"Docker", 2}};
  ASSERT_TRUE(db::count_term_uses(h(), second, "2025-03-16T12:00:00+00:00"));
  EXPECT_EQ(count("SELECT uses FROM term_uses WHERE term = 'Docker'"), 5);
  EXPECT_EQ(count("SELECT count(*) FROM term_uses WHERE last_used = '2025-03-16T12:00:00+00:00'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM term_uses WHERE last_used = '2025-03-15T12:00:00+00:00'"), 1);
  EXPECT_TRUE(db::count_term_uses(h(), {}, "x"));

  // A failure part-way rolls the whole dictation back.
  ASSERT_TRUE(conn().exec("CREATE TRIGGER refuse BEFORE INSERT ON term_uses WHEN NEW.term = 'Bad'"
                          " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // Docker is listed ahead of the refused term: if its update survived the failure, the count
  // would read 15 instead of 5.
  const std::vector<dictionary::TermUse> failing{{"Docker", 10}, {"Bad", 1}};
  auto failed = db::count_term_uses(h(), failing, "2025-03-17T12:00:00+00:00");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("refused"), std::string::npos);
  EXPECT_EQ(count("SELECT uses FROM term_uses WHERE term = 'Docker'"), 5);
  // The failed call also has to end its transaction, or later writes on this connection would land
  // inside it.
  EXPECT_FALSE(conn().in_transaction());
}

}  // namespace
}  // namespace vorbellix::history::testing
