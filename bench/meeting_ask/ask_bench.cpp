// Questions about meetings and the project suggestion over meetings.sqlite with 10 to 10,000
// meetings of 40 transcript lines each. The context of a question about all meetings is bounded by
// its word budget: the prompt's words (counter prompt_words) should stay flat from 100 meetings on
// while the build time follows only the search. The suggestion reads every filed meeting once, so
// its time should grow linearly with the filed meetings.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "../support/temp_root.hpp"
#include "core/json.hpp"
#include "core/time_zone.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "meeting/ask/ask.hpp"
#include "meeting/ask/projects.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/store.hpp"
#include "text/words.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorbellix;

// Start of meeting 0. Meeting m starts m x 3,600,000 ms later, so a higher number is a newer
// meeting.
constexpr std::int64_t kAskStartMs = 1742040000000;
constexpr int kAskLines = 40;
// Meeting m is filed in project m % 20. With 10 meetings only project-0 to project-9 get one; with
// 100 each project holds five.
constexpr int kAskProjects = 20;

// Sixteen words. "budget", "report" and "the" also occur in the question asked below, so nearly
// every transcript shares words with it and the possible matches grow with the corpus.
const char* const kAskWords[] = {"meeting", "tomorrow", "budget", "draft", "please", "review", "send", "the",
                                 "report", "before", "lunch", "customer", "invoice", "schedule", "call", "notes"};

// The static keeps one directory for the whole process, since the cached paths of
// make_ask_meetings point into it across benchmark runs.
const fs::path& ask_temp_root() {
  static const bench_support::TempRoot root("vx-ask-bench");
  return root.path();
}

// Throws on a failed statement, so a partly filled database is never measured.
void ask_write(db::Connection& conn, std::string_view sql, db::Args args) {
  if (auto r = db::execute(conn, sql, args); !r) throw std::runtime_error(r.error().message());
}

// Meetings an hour apart, each filed in one of twenty projects, with two attendees, a summary,
// its lines and its search row.
fs::path make_ask_meetings(std::int64_t n) {
  // The library may call a benchmark function several times to settle its iteration count, and
  // both benchmarks use the same sizes. Remembering the path means each size is built once.
  static std::map<std::int64_t, fs::path> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const fs::path file = ask_temp_root() / (std::to_string(n) + ".sqlite");
  auto opened = meeting::store::open(file, vorbellix::core::SystemClock{});
  if (!opened) throw std::runtime_error(opened.error().message());
  db::Connection& conn = opened->conn;
  // One transaction spans all inserts: 10,000 meetings take 42 rows each, 420,000 in all, and a
  // commit per row would dominate the setup.
  auto tx = db::Transaction::begin(conn);
  if (!tx) throw std::runtime_error(tx.error().message());
  for (int p = 0; p < kAskProjects; ++p)
    ask_write(conn, "INSERT INTO projects (id, name, created_at, updated_at) VALUES (?1, ?2, 0, 0)",
              {"project-" + std::to_string(p), "Project " + std::to_string(p)});
  // The seed restarts at 11 for each size, so a size always gets the same text and a smaller
  // corpus equals the first meetings of a larger one.
  std::uint64_t seed = 11;
  auto next = [&] {
    // The multiplication wraps modulo 2^64, as unsigned arithmetic allows. The low bits of such a
    // generator repeat quickly, so the shift keeps only the top 31.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  for (std::int64_t m = 0; m < n; ++m) {
    const std::string id = "meeting-" + std::to_string(m);
    // Every seventh meeting, from 0 on, shares its title words with the "Weekly sync" that
    // BM_SuggestProject asks about.
    const std::string title = (m % 7 == 0 ? "Weekly sync " : "Budget review ") + std::to_string(m);
    // Stored as JSON text. Meeting 14 gets person 1 and person 14; meeting 5 gets person 5 twice,
    // as both remainders agree below 13.
    const std::string attendees = core::json::Json::array({"person " + std::to_string(m % 13), "person " + std::to_string(m % 17)}).dump();
    ask_write(conn,
              "INSERT INTO meetings (id, title, started_at, status, attendees, summary, project_id) "
              "VALUES (?1, ?2, ?3, 'ready', ?4, ?5, ?6)",
              {id, title, kAskStartMs + m * 3'600'000, attendees, "We reviewed the budget and agreed to send the report.",
               "project-" + std::to_string(m % kAskProjects)});
    std::string transcript;
    for (int l = 0; l < kAskLines; ++l) {
      std::string text;
      // The length, 4 to 15 words, is drawn once in the loop's initialiser; drawing it in the
      // condition would change the limit at each word.
      for (int w = 0, words = 4 + static_cast<int>(next() % 12); w < words; ++w) {
        if (w) text += ' ';
        text += kAskWords[next() % std::size(kAskWords)];
      }
      ask_write(conn, "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                {id, l % 2 ? "system" : "mic", l % 2 ? "Them" : "You", l * 4000, l * 4000 + 3500, text});
      transcript += text + "\n";
    }
    // The search row repeats the title and the joined lines, but leaves the summary column empty.
    ask_write(conn, "INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) VALUES (?1, ?2, '', '', ?3)",
              {id, title, transcript});
  }
  if (auto ok = tx->commit(); !ok) throw std::runtime_error(ok.error().message());
  // Recorded only after the commit, so a build that threw is not handed out as finished.
  made.emplace(n, file);
  return file;
}

void BM_AskContextAllMeetings(benchmark::State& state) {
  auto opened = meeting::store::open(make_ask_meetings(state.range(0)), vorbellix::core::SystemClock{});
  if (!opened) throw std::runtime_error(opened.error().message());
  std::size_t words = 0, bytes = 0;
  const core::SystemTimeZone zone;
  for (auto _ : state) {
    auto built = meeting::ask::ask_context(*opened, "what did we agree on the budget report", std::nullopt, std::nullopt,
                                           std::nullopt, {}, meeting::ask::kAskBudget, zone);
    if (!built) throw std::runtime_error(built.error());
    // Counted inside the timed loop, so this pass over the context is part of the reported time.
    // The counters show the last iteration.
    words = text::count_words(built->context);
    bytes = built->context.size();
    benchmark::DoNotOptimize(built);
  }
  state.counters["prompt_words"] = static_cast<double>(words);
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AskContextAllMeetings)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SuggestProject(benchmark::State& state) {
  meeting::MeetingState meetings;
  {
    // The braces end the lock on the database cell before the loop passes the same MeetingState to
    // the command.
    auto opened = meeting::store::open(make_ask_meetings(state.range(0)), vorbellix::core::SystemClock{});
    if (!opened) throw std::runtime_error(opened.error().message());
    auto cell = meetings.db.lock();
    if (!cell) throw std::runtime_error(cell.error().message());
    cell->get().emplace(std::move(*opened));
  }
  const core::json::Json args{{"title", "Weekly sync"}, {"attendees", {"person 1", "person 2", "person 3"}}};
  for (auto _ : state) {
    auto answer = meeting::commands::suggest_project_command(meetings, args);
    if (!answer) throw std::runtime_error(answer.error());
    benchmark::DoNotOptimize(answer);
  }
  state.counters["filed_meetings"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SuggestProject)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
