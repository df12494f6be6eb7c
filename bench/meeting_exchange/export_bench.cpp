// The export's cost as a meeting grows, and the MCP server's heaviest tool.
//
// Export time and size per format: a meeting of 1,000 to 20,000 transcript lines (two voices taking
// turns, a mark every 100 lines, a summary and action items) rendered as Markdown, Word, plain text
// and SubRip. `bytes` is the file's size; items are lines, so the time per line shows whether the
// cost stays linear.
//
// list_action_items over 50 and 500 meetings of three items each, through the server's request
// handler on its own query-only connection; `ratio_to_ping` is its time over a `ping` answered by
// the same handler.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/time_zone.hpp"
#include "db/query.hpp"
#include "meeting/exchange/exchange.hpp"
#include "meeting/exchange/mcp.hpp"
#include "meeting/store/store.hpp"

namespace {

namespace mx = vorbellix::meeting::exchange;
namespace store = vorbellix::meeting::store;
using vorbellix::core::json::Json;

// Builds the meeting in memory, so BM_Export times rendering without any database reads. Apart
// from the lines and the end time derived from their number, the content is fixed, and growth in
// cost comes from the segments.
store::MeetingDetail bench_meeting(std::int64_t lines) {
  store::MeetingDetail d;
  d.meeting.id = "bench";
  d.meeting.title = "Quarterly planning";
  d.meeting.started_at = 1742040000000;
  d.meeting.ended_at = d.meeting.started_at + lines * 4000;
  d.meeting.attendees = {"Ana", "Ben", "Chloé"};
  d.meeting.notes = "Agenda\n\n- budget\n- hiring";
  // Headings, list items, bold and code give each format some Markdown to deal with.
  d.meeting.summary = "## Decisions\n- Ship on **Friday**\n- Hire two engineers\n\n## Risks\nThe `budget` is tight.";
  for (std::int64_t i = 0; i < 5; ++i)
    d.todos.push_back(store::Todo{i, "bench", fmt::format("Follow up on item {}", i), std::string("Ana"), i % 2 == 0});
  for (std::int64_t i = 0; i < lines; ++i) {
    store::Segment s;
    s.id = i + 1;
    s.meeting_id = "bench";
    const bool mark = i % 100 == 99;
    s.source = i % 2 ? store::SegmentSource::System : store::SegmentSource::Mic;
    s.speaker = mark ? "Vorbellix" : (i % 2 ? "Them" : "You");
    s.start_ms = i * 4000;
    s.end_ms = s.start_ms + (mark ? 0 : 3000);
    // The characters <, > and & must be escaped in the XML of a Word file, so each spoken line
    // exercises that path.
    s.text = mark ? "\u2691 Important" : fmt::format("This is line {} of the meeting, with a few words about <plans> & costs.", i);
    d.segments.push_back(std::move(s));
  }
  return d;
}

void BM_Export(benchmark::State& state) {
  // The argument is the enumerator's numeric value, so the 0 to 3 registered below depend on the
  // order of ExportFormat. The label set at the end names the format actually measured.
  const auto format = static_cast<mx::ExportFormat>(state.range(0));
  const store::MeetingDetail meeting = bench_meeting(state.range(1));
  std::size_t bytes = 0;
  const vorbellix::core::SystemTimeZone zone;
  for (auto _ : state) {
    const auto out = mx::render_export(meeting, "Untitled", format, mx::ExportContent::Everything, true, true, zone);
    if (!out) {
      // SkipWithError does not leave the loop by itself, hence the break; the bytes counter then
      // keeps the value of the last good pass, or 0.
      state.SkipWithError(out.error().c_str());
      break;
    }
    bytes = out->size();
    // Passing the buffer's pointer makes the result count as used, so the compiler cannot drop the
    // rendering.
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(1));
  state.SetLabel(std::string(mx::format_extension(format)));
}
// Every format is run with every length, twelve runs in all.
BENCHMARK(BM_Export)
    ->ArgsProduct({{0, 1, 2, 3}, {1000, 5000, 20000}})
    ->ArgNames({"format", "lines"})
    ->Unit(benchmark::kMillisecond);

std::filesystem::path seeded_meetings(std::int64_t meetings) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vx-mcp-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto path = dir / "meetings.sqlite";
  auto db = store::open(path, vorbellix::core::SystemClock{});
  if (!db) std::abort();
  (void)db->conn.exec("BEGIN");
  for (std::int64_t m = 0; m < meetings; ++m) {
    // Padding to four digits keeps text order equal to meeting order up to m9999.
    const std::string id = fmt::format("m{:04}", m);
    (void)vorbellix::db::execute(db->conn,
                                 "INSERT INTO meetings (id, title, started_at, status) VALUES (?1, ?2, ?3, 'ready')",
                                 {id, fmt::format("Meeting {}", m), 1742040000000 + m * 3'600'000});
    // The third item of each meeting is done and the other two are open: 50 meetings give 150
    // items, 100 of them open.
    for (std::int64_t t = 0; t < 3; ++t)
      (void)vorbellix::db::execute(db->conn, "INSERT INTO todos (meeting_id, title, done, sort) VALUES (?1, ?2, ?3, ?4)",
                                   {id, fmt::format("Task {} of {}", t, m), t == 2, t});
  }
  (void)db->conn.exec("COMMIT");
  // The seeding connection closes on return, before the caller opens its own. The caller also has
  // to remove the directory.
  return path;
}

void BM_ListActionItems(benchmark::State& state) {
  const auto path = seeded_meetings(state.range(0));
  auto db = vorbellix::meeting::mcp::open_server_db(path, vorbellix::core::SystemClock{});
  if (!db) std::abort();
  const Json ping{{"id", 1}, {"method", "ping"}};
  // The limit of 500 covers all 150 items of the small run, but only part of the 1,500 in the
  // large one.
  const Json list{{"id", 2}, {"method", "tools/call"}, {"params", {{"name", "list_action_items"}, {"arguments", {{"limit", 500}}}}}};
  using Clock = std::chrono::steady_clock;
  const vorbellix::core::SystemTimeZone zone;
  const auto ping_start = Clock::now();
  // A single ping is short next to the clock's own cost and jitter, so 2,000 are averaged. They
  // run before the loop and stay out of the benchmark's reported time.
  constexpr int kPings = 2000;
  for (int i = 0; i < kPings; ++i) benchmark::DoNotOptimize(vorbellix::meeting::mcp::handle_request(ping, *db, zone));
  const double ping_ns = std::chrono::duration<double, std::nano>(Clock::now() - ping_start).count() / kPings;
  double list_ns = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answer = vorbellix::meeting::mcp::handle_request(list, *db, zone);
    // Summed by hand because the ratio needs the time inside this function. The answer is freed
    // after the second clock reading, so its destruction is not counted here.
    list_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    benchmark::DoNotOptimize(answer);
  }
  // Both sides are nanoseconds per request: three passes totalling 6,000,000 ns against a 4,000 ns
  // ping give 500.
  state.counters["ratio_to_ping"] = list_ns / static_cast<double>(state.iterations()) / ping_ns;
  std::error_code ignored;
  // Removes the whole directory made for this call. The error_code overload does not throw on a
  // filesystem error, so a failed cleanup leaves the result standing.
  std::filesystem::remove_all(path.parent_path(), ignored);
}
BENCHMARK(BM_ListActionItems)->Arg(50)->Arg(500)->ArgName("meetings")->Unit(benchmark::kMillisecond);

}  // namespace
