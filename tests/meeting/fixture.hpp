/*
 * Gives the meeting tests a real database file that two sides use: the helpers write and read
 * through conn_, and the code under test opens the same path through a MeetingDbCell. SetUp has to
 * run before any helper, since it creates the clock and the connection. A derived fixture calls it
 * first and then hands clock_ to its own state. Failed queries are reported as test failures
 * inside the helpers, so callers need no checks of their own.
 */
#pragma once
// A meetings.sqlite fixture in a temporary home, made by the store's own open: rows made by the
// test through a connection of its own, a fixed clock, and the meeting folders with their audio.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "fakes/temp_home.hpp"
#include "meeting/store/session_db.hpp"

namespace vorbellix::meeting::testing {

namespace fs = std::filesystem;

// 2025-03-15T12:00:00Z
inline constexpr std::int64_t kNowMs = 1742040000000;
inline constexpr std::int64_t kDayMs = 86'400'000;

// The defaults make add({kA}) enough for a finished meeting that started at the fixed time.
struct MeetingRow {
  std::string id;
  std::string status = "ready";
  std::int64_t started_at = kNowMs;
  std::optional<std::int64_t> ended_at{};
  std::optional<std::string> import_source{};
};

class MeetingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is made first because store::open takes it by reference.
    clock_ = std::make_shared<core::ManualClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)));
    meetings_db_.clock = clock_;
    auto opened = store::open(data() / "meetings.sqlite", *clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    conn_.emplace(std::move(opened->conn));
  }
  fs::path data() const { return home_.app_dir(); }
  fs::path folder(const std::string& id) const { return data() / "meetings" / id; }
  // Valid only after SetUp has succeeded; before that the optional is empty.
  db::Connection& conn() { return *conn_; }
  // The meetings database the code under test opens, fresh for each test.
  store::MeetingDbCell& meetings_db() { return meetings_db_; }

  // Also writes the meeting's row in the search table. A test that inserts into meetings directly
  // gets no such row, and its meetings are not found by their words.
  void add(const MeetingRow& m) {
    auto ok = db::execute(conn(),
                          "INSERT INTO meetings (id, started_at, ended_at, status, import_source) VALUES (?1, ?2, ?3, ?4, ?5)",
                          {m.id, m.started_at, m.ended_at, m.status, m.import_source});
    // ASSERT leaves only this helper; the calling test runs on with the failure recorded.
    ASSERT_TRUE(ok) << ok.error().message();
    ok = db::execute(conn(), "INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) VALUES (?1, 't', '', '', '')",
                     {m.id});
    ASSERT_TRUE(ok) << ok.error().message();
  }
  // Returns the new row's id for commands that address a line. The search row stays as it is, so
  // the line's text is not in its transcript.
  std::int64_t add_line(const std::string& meeting, const std::string& text, std::int64_t start, std::int64_t end,
                        std::optional<std::string> original = std::nullopt) {
    auto ok = db::execute(conn(),
                          "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text, original_text) "
                          "VALUES (?1, 'mic', 'Me', ?2, ?3, ?4, ?5)",
                          {meeting, start, end, text, original});
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(ok) << ok.error().message();
    return conn().last_insert_rowid();
  }
  void write_audio(const std::string& id, const std::string& file = "mic.pcm") {
    vorbellix::testing::write_text(folder(id) / file, std::string(320, '\0'));
  }

  struct Status {
    std::string status;
    std::optional<std::string> detail;
    bool operator==(const Status&) const = default;
  };
  // nullopt means that there is no such meeting or that the query failed; the second case also
  // fails the test.
  std::optional<Status> status_of(const std::string& id) {
    auto row = db::query_one(conn(), "SELECT status, detail FROM meetings WHERE id = ?1", {id},
                             [](const db::Row& r) -> db::Result<Status> {
                               auto s = r.get<std::string>(0);
                               auto d = r.get<std::optional<std::string>>(1);
                               if (!s) return std::unexpected(s.error());
                               if (!d) return std::unexpected(d.error());
                               return Status{*s, *d};
                             });
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : std::nullopt;
  }
  // Runs a query with one parameter that yields one integer, not just COUNT. A failure gives -1,
  // which no count can equal, so the caller's comparison fails as well.
  std::int64_t count(std::string_view sql, const std::string& id) {
    auto n = db::query_one(conn(), sql, {id}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
    EXPECT_TRUE(n && *n) << (n ? "no row" : n.error().message());
    return n && *n ? **n : -1;
  }

  // Declared first and therefore destroyed last: the connection and the database cell are closed
  // while the home still exists.
  vorbellix::testing::TempHome home_;
  std::shared_ptr<core::ManualClock> clock_;
  std::optional<db::Connection> conn_;
  store::MeetingDbCell meetings_db_{"meetings database"};
};

// Meeting ids as the program makes them.
inline constexpr const char* kA = "0195a1b2-0000-7000-8000-00000000000a";
inline constexpr const char* kB = "0195a1b2-0000-7000-8000-00000000000b";
inline constexpr const char* kC = "0195a1b2-0000-7000-8000-00000000000c";
inline constexpr const char* kD = "0195a1b2-0000-7000-8000-00000000000d";

}  // namespace vorbellix::meeting::testing
