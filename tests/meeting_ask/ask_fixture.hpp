/*
 * Gives the tests of the ask and chat commands one set-up: state to pass to a command, a shell to
 * pass beside it, and helpers that put rows into the tables and turn results into strings to
 * compare. SetUp has to run before a command is called, since it puts the shared clock into the
 * state and creates the shell. Rows go in by plain SQL, so a test builds its case without relying
 * on the commands it checks.
 */
#pragma once
// The meetings database of a temporary home with the command bodies' state, a headless shell that
// records the events sent, and rows made by the test through its own connection.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell_fixture.hpp"
#include "core/json.hpp"
#include "core/time_zone.hpp"
#include "db/query.hpp"
#include "meeting/fixture.hpp"
#include "meeting/session/state.hpp"
#include "platform/headless/shell.hpp"

namespace vorbellix::meeting::testing {

class AskFixture : public MeetingsFixture {
 protected:
  // `zone` is the one the meetings' dates and days are written in.
  explicit AskFixture(std::shared_ptr<const core::TimeZone> zone = std::make_shared<core::SystemTimeZone>())
      : meetings_(std::move(zone)) {}

  // The state and its database get the same clock, so one advance() moves the time for both.
  void SetUp() override {
    MeetingsFixture::SetUp();
    meetings_.clock = clock_;
    meetings_.db.clock = clock_;
    shell_ = vorbellix::testing::headless_shell();
  }

  // The answer's text, or "refused: " and the error.
  static std::string answer_of(const vorbellix::platform::PageAnswer& a) { return a ? a->text : "refused: " + a.error(); }
  // EXPECT_TRUE reports a refusal but does not stop the test, so a null Json is returned rather
  // than reading through an empty answer.
  static core::json::Json json_of(const vorbellix::platform::PageAnswer& a) {
    EXPECT_TRUE(a) << (a ? "" : a.error());
    return a ? core::json::Json::parse(a->text) : core::json::Json();
  }

  // ASSERT_TRUE returns from this helper alone: the failure is recorded, but the calling test goes
  // on to its next statement.
  void exec(std::string_view sql, db::Args args = {}) {
    auto ok = db::execute(conn(), sql, args);
    ASSERT_TRUE(ok) << ok.error().message() << " in " << sql;
  }
  // Writes the search row next to the meeting, with the title as its one non-empty text. attendees
  // is JSON text such as ["Ana","Bo"].
  void add_meeting(const std::string& id, const std::string& title, std::int64_t started_at,
                   std::optional<std::string> project = std::nullopt, const std::string& attendees = "[]") {
    exec("INSERT INTO meetings (id, title, started_at, status, attendees, project_id) VALUES (?1, ?2, ?3, 'ready', ?4, ?5)",
         {id, title, started_at, attendees, project});
    exec("INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) VALUES (?1, ?2, '', '', '')", {id, title});
  }
  void add_project(const std::string& id, const std::string& name, std::int64_t created_at,
                   std::optional<std::int64_t> archived_at = std::nullopt) {
    exec("INSERT INTO projects (id, name, description, archived_at, created_at, updated_at) VALUES (?1, ?2, '', ?3, ?4, ?4)",
         {id, name, archived_at, created_at});
  }
  void add_todo(const std::string& meeting, const std::string& title, bool done, std::int64_t sort) {
    exec("INSERT INTO todos (meeting_id, title, done, sort) VALUES (?1, ?2, ?3, ?4)",
         {meeting, title, std::int64_t(done ? 1 : 0), sort});
  }
  void add_segment(const std::string& meeting, const std::string& speaker, const std::string& text, std::int64_t start) {
    exec("INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
         {meeting, std::string(speaker == "You" ? "mic" : "system"), speaker, start, start + 1000, text});
  }
  // n has two levels: an error of the query, and an optional that is empty when no row came back.
  // Both fail the test and give -1, which a COUNT cannot return.
  std::int64_t rows(std::string_view sql, db::Args args = {}) {
    auto n = db::query_one(conn(), sql, args, [](const db::Row& r) { return r.get<std::int64_t>(0); });
    EXPECT_TRUE(n && *n) << (n ? "no row" : n.error().message());
    return n && *n ? **n : -1;
  }
  // The events sent so far, as "name payload".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) out.push_back(e.event + " " + e.text);
    return out;
  }

  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell_;
  MeetingState meetings_;
};

// Project ids as the program makes them.
inline constexpr const char* kP1 = "5b0c2f7e-1d2a-4c3b-9e8f-000000000001";
inline constexpr const char* kP2 = "5b0c2f7e-1d2a-4c3b-9e8f-000000000002";
inline constexpr const char* kP3 = "5b0c2f7e-1d2a-4c3b-9e8f-000000000003";

}  // namespace vorbellix::meeting::testing
