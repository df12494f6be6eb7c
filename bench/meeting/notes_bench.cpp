// The notes writer as transcripts grow to 200,000 words: the requests it sends and the words they
// carry should grow linearly with the transcript (counters "requests" and "prompt_words"), the
// model answering at once. And `transcript_lines` per segment from 1,000 to 100,000 segments, which
// should stay flat.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "llm/provider.hpp"
#include "meeting/lines/transcript_lines.hpp"
#include "meeting/notes/notes_writer.hpp"
#include "settings/settings.hpp"
#include "text/words.hpp"

namespace {

using namespace vorbellix;

// The list holds 16 words because `transcript` picks with `% 16`; a shorter list would be read
// past its end, and added words would never be chosen.
const char* const kNoteWords[] = {"meeting", "tomorrow", "budget", "draft", "please", "review", "send", "the",
                              "report", "before", "lunch", "customer", "invoice", "schedule", "call", "notes"};

// Lines of ten words, alternating speakers every three lines, 3 s each.
std::vector<meeting::store::Segment> transcript(std::size_t words) {
  std::vector<meeting::store::Segment> rows;
  // The seed is fixed, so a given word count yields the same text on every run and the counters
  // stay comparable.
  std::uint64_t seed = 11;
  // Rounds up to whole lines: 1,000 words make 100 segments, 1,001 make 101.
  for (std::size_t i = 0; i * 10 < words; ++i) {
    meeting::store::Segment s;
    s.id = static_cast<std::int64_t>(i + 1);
    s.meeting_id = "bench";
    s.speaker = (i / 3) % 2 ? "Speaker 1" : "You";
    s.source = (i / 3) % 2 ? meeting::store::SegmentSource::System : meeting::store::SegmentSource::Mic;
    s.start_ms = static_cast<std::int64_t>(i) * 3000;
    s.end_ms = s.start_ms + 2800;
    for (int w = 0; w < 10; ++w) {
      // The product wraps modulo 2^64, as unsigned arithmetic allows. The word is picked from the
      // high bits because the low bits of such a generator repeat after short cycles.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      if (w) s.text += ' ';
      s.text += kNoteWords[(seed >> 33) % 16];
    }
    if (i % 4 == 3) s.text += '.';
    rows.push_back(std::move(s));
  }
  return rows;
}

// Kept apart from the provider so the counts outlive each instance; atomic, so calls from several
// threads would still add up.
struct Tally {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> words{0};
};

class CountingProvider final : public llm::LlmProvider {
 public:
  explicit CountingProvider(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) {}
  std::string_view id() const override { return "openai"; }
  std::string display_name() const override { return "Counting"; }
  bool requires_api_key() const override { return false; }
  llm::LlmResult<std::vector<llm::ModelInfo>> list_models() const override { return std::vector<llm::ModelInfo>{}; }
  llm::LlmResult<std::string> complete(const llm::CompletionRequest& r) const override {
    ++tally_->requests;
    // Both parts of the prompt count, so instructions repeated in each request add to the total.
    tally_->words += text::count_words(r.system) + text::count_words(r.user);
    return std::string("- a short note on this part\n===ACTIONS===\n");
  }

 private:
  std::shared_ptr<Tally> tally_;
};

void BM_NotesWriterRequests(benchmark::State& state) {
  const auto rows = transcript(static_cast<std::size_t>(state.range(0)));
  auto tally = std::make_shared<Tally>();
  meeting::session::ModelAccess access;
  // Every lookup builds a new provider, whatever id is asked for, and all of them add to the one
  // tally.
  access.provider_for_id = [tally](std::string_view) -> llm::ProviderPtr { return std::make_unique<CountingProvider>(tally); };
  settings::Settings s = settings::default_settings();
  s.polish.provider = "openai";
  s.polish.model = "bench";
  std::uint64_t runs = 0;
  for (auto _ : state) {
    auto notes = meeting::notes::write_notes(access, s, meeting::notes::NotesInput{rows, "", {}, {}});
    benchmark::DoNotOptimize(notes);
    ++runs;
  }
  // The tally sums over all iterations, so dividing by `runs` gives the figure for one set of
  // notes.
  state.counters["requests"] = static_cast<double>(tally->requests) / static_cast<double>(runs);
  state.counters["prompt_words"] = static_cast<double>(tally->words) / static_cast<double>(runs);
}
BENCHMARK(BM_NotesWriterRequests)->Arg(1000)->Arg(10000)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_TranscriptLines(benchmark::State& state) {
  // The argument counts segments but `transcript` takes words, ten to a line: 1,000 becomes 10,000
  // words, hence 1,000 rows.
  const auto rows = transcript(static_cast<std::size_t>(state.range(0)) * 10);
  for (auto _ : state) {
    auto lines = meeting::lines::transcript_lines(rows);
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  // The rate is segments times iterations over time, and inverting it gives seconds per segment:
  // 1,000 segments in 10 iterations taking 0.02 s is 500,000 per second, or 2 microseconds each.
  state.counters["time_per_segment"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TranscriptLines)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
