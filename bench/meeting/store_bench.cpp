// meetings.sqlite with 100 to 10,000 meetings of 200 transcript lines each: the meeting list's
// first page and the meeting search. Their cost should follow what is listed or found, not the
// lines stored, so the 1,000-meeting figures should stay close to the 100-meeting ones. Each run's
// label carries the statement's query plan (EXPLAIN QUERY PLAN), which names the indexes used.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/temp_root.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorbellix;

constexpr std::int64_t kStartMs = 1742040000000;
constexpr int kLinesPerMeeting = 200;

const char* const kWords[] = {"meeting", "tomorrow", "budget", "draft", "please", "review", "send", "the",
                              "report", "before", "lunch", "customer", "invoice", "schedule", "call", "notes"};

const fs::path& temp_root() {
  static const bench_support::TempRoot root("vx-meeting-bench");
  return root.path();
}

void check(const db::Status& s) {
  if (!s) throw std::runtime_error(s.error().message());
}

void write(db::Connection& conn, std::string_view sql, db::Args args) {
  if (auto r = db::execute(conn, sql, args); !r) throw std::runtime_error(r.error().message());
}

// Meetings an hour apart, each with its lines, three action items and its search row; one meeting
// in fifty mentions "quarterly".
fs::path make_meetings(std::int64_t n, int lines_per_meeting = kLinesPerMeeting) {
  static std::map<std::pair<std::int64_t, int>, fs::path> made;
  if (auto it = made.find({n, lines_per_meeting}); it != made.end()) return it->second;
  const fs::path file = temp_root() / (std::to_string(n) + "-" + std::to_string(lines_per_meeting) + ".sqlite");
  auto opened = meeting::store::open(file, vorbellix::core::SystemClock{});
  if (!opened) throw std::runtime_error(opened.error().message());
  db::Connection& conn = opened->conn;
  auto tx = db::Transaction::begin(conn);
  std::uint64_t seed = 7;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  for (std::int64_t m = 0; m < n; ++m) {
    const std::string id = "meeting-" + std::to_string(m);
    const std::string title = (m % 50 == 0 ? "Quarterly review " : "Sync ") + std::to_string(m);
    write(conn, "INSERT INTO meetings (id, title, started_at, ended_at, status) VALUES (?1, ?2, ?3, ?4, 'ready')",
          {id, title, kStartMs + m * 3'600'000, kStartMs + m * 3'600'000 + 1'800'000});
    std::string transcript;
    for (int l = 0; l < lines_per_meeting; ++l) {
      std::string text;
      for (int w = 0, words = 4 + static_cast<int>(next() % 12); w < words; ++w) {
        if (w) text += ' ';
        text += kWords[next() % std::size(kWords)];
      }
      write(conn,
            "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            {id, l % 2 ? "system" : "mic", l % 2 ? "Them" : "You", l * 4000, l * 4000 + 3500, text});
      transcript += text + "\n";
    }
    for (int t = 0; t < 3; ++t)
      write(conn, "INSERT INTO todos (meeting_id, title, done, sort) VALUES (?1, ?2, ?3, ?4)",
            {id, "Follow up " + std::to_string(t), t % 2, t});
    write(conn, "INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) VALUES (?1, ?2, '', ?3, ?4)",
          {id, title, m % 50 == 0 ? "the quarterly numbers" : "", transcript});
  }
  check(tx->commit());
  made[{n, lines_per_meeting}] = file;
  return file;
}

std::string query_plan(db::Connection& conn, const std::string& sql, std::initializer_list<db::Arg> args) {
  std::string plan;
  auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  if (!stmt || !stmt->bind_all(args)) return "no plan";
  check(stmt->each_row([&](const db::Row& row) {
    if (!plan.empty()) plan += "; ";
    plan += row.get<std::string>(3).value_or("?");
  }));
  return plan;
}

void BM_ListMeetings(benchmark::State& state) {
  auto db = meeting::store::open(make_meetings(state.range(0)), vorbellix::core::SystemClock{});
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    auto items = meeting::store::query_meetings(*db, std::nullopt, std::nullopt, std::nullopt, 50);
    if (!items) {
      state.SkipWithError(items.error().message().c_str());
      return;
    }
    rows = items->size();
    benchmark::DoNotOptimize(items);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(query_plan(db->conn, meeting::store::meeting_list_sql(),
                            {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), nullptr, 50}));
}
BENCHMARK(BM_ListMeetings)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// "quarterly" is in one meeting of fifty; "budget review" in every one (the limit of 30 cuts it).
const char* const kSearches[] = {"quarterly", "budget review"};

void BM_SearchMeetings(benchmark::State& state) {
  auto db = meeting::store::open(make_meetings(state.range(0)), vorbellix::core::SystemClock{});
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  const char* query = kSearches[state.range(1)];
  std::size_t rows = 0;
  for (auto _ : state) {
    auto hits = meeting::store::search(*db, query, 30, std::nullopt);
    if (!hits) {
      state.SkipWithError(hits.error().message().c_str());
      return;
    }
    rows = hits->size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["rows"] = static_cast<double>(rows);
  std::string expr;
  for (const auto& t : meeting::store::fts_terms(query)) expr += (expr.empty() ? "" : " AND ") + t;
  state.SetLabel(query_plan(db->conn, meeting::store::full_text_sql(), {expr, nullptr}));
}
BENCHMARK(BM_SearchMeetings)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->ArgNames({"meetings", "search"})
    ->Unit(benchmark::kMillisecond);

// The search as one statement, every match ranked and given a snippet before the limit: the peer
// that BM_SearchEveryMeeting and BM_SearchRepeatedWord are measured against, with the words joined
// as they come (repeats included).
std::size_t search_by_one_statement(db::Connection& conn, const std::string& query) {
  static const std::string sql =
      "SELECT f.meeting_id, m.title, m.started_at, snippet(meeting_fts, -1, '', '', '\u2026', 24), m.project_id, "
      "(SELECT p.name FROM projects p WHERE p.id = m.project_id) "
      "FROM meeting_fts f JOIN meetings m ON m.id = f.meeting_id "
      "WHERE meeting_fts MATCH ?1 AND (?3 IS NULL OR m.project_id = ?3) "
      "ORDER BY bm25(meeting_fts, 0.0, 8.0, 3.0, 2.0, 1.0) LIMIT ?2";
  std::string expr;
  for (const auto& t : meeting::store::fts_terms(query)) expr += (expr.empty() ? "" : " AND ") + t;
  std::size_t rows = 0;
  check(db::query_all(conn, sql, {expr, 30, nullptr}, [&](const db::Row& row) -> db::Status {
    benchmark::DoNotOptimize(row.get<std::string>(3));
    ++rows;
    return {};
  }));
  return rows;
}

// This thread's CPU time: on a shared machine the wall clock measures the other programs too, and
// the search and its peer are single-threaded work.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs the search in the timed loop, then the one-statement peer (its median of three) on the
// same database, and reports both in CPU milliseconds with their ratio.
void measure_against_peer(benchmark::State& state, meeting::store::MeetingDb& db, const std::string& query,
                          bool with_peer) {
  double searched = 0;
  std::int64_t runs = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const double start = thread_cpu_ms();
    auto hits = meeting::store::search(db, query, 30, std::nullopt);
    searched += thread_cpu_ms() - start;
    ++runs;
    if (!hits) {
      state.SkipWithError(hits.error().message().c_str());
      return;
    }
    rows = hits->size();
    benchmark::DoNotOptimize(hits);
  }
  const double after_ms = searched / static_cast<double>(std::max<std::int64_t>(runs, 1));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["after_cpu_ms"] = after_ms;
  if (!with_peer) return;
  std::vector<double> peers;
  for (int i = 0; i < 3; ++i) {
    const double start = thread_cpu_ms();
    benchmark::DoNotOptimize(search_by_one_statement(db.conn, query));
    peers.push_back(thread_cpu_ms() - start);
  }
  std::sort(peers.begin(), peers.end());
  state.counters["before_cpu_ms"] = peers[1];
  state.counters["after_vs_before"] = after_ms / peers[1];
}

// 1,000 and 10,000 meetings of 20 lines (about a kilobyte of transcript each) that all hold
// "budget"; the limit of 30 keeps 30. Ranking every match from the index is the floor; reading a
// match's row (for its meeting) and its snippet should cost the page's 30, not every match.
// Goal: 50 ms at 10,000.
void BM_SearchEveryMeeting(benchmark::State& state) {
  auto db = meeting::store::open(make_meetings(state.range(0), 20), vorbellix::core::SystemClock{});
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  measure_against_peer(state, *db, "budget", true);
  state.SetLabel(query_plan(db->conn, meeting::store::full_text_sql(), {"\"budget\"", nullptr}));
}
BENCHMARK(BM_SearchEveryMeeting)->Arg(1000)->Arg(10'000)->ArgName("meetings")->Unit(benchmark::kMillisecond)->Iterations(20);

// One word said again and again ("budget budget budget ..."): each repeat used to be one more
// phrase to walk, rank and snippet, a cost that grew with the square of the repeats. Now a repeat
// costs its characters only; the peer runs up to 16 repeats (past that it takes minutes).
void BM_SearchRepeatedWord(benchmark::State& state) {
  auto db = meeting::store::open(make_meetings(100), vorbellix::core::SystemClock{});
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  std::string query;
  for (std::int64_t i = 0; i < state.range(0); ++i) query += "budget ";
  measure_against_peer(state, *db, query, state.range(0) <= 16);
}
BENCHMARK(BM_SearchRepeatedWord)->Arg(1)->Arg(4)->Arg(16)->Arg(128)->ArgName("repeats")->Unit(benchmark::kMillisecond);

}  // namespace
