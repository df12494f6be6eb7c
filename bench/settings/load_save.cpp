// Load and save of a large, realistic settings tree: a personal dictionary of 3,000 terms with
// misheard forms and 1,000 replacements, 500 snippets, 30 user transforms with rule steps and a
// dozen modes. Each iteration reads (or writes) settings.json once, as the application does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "settings/store.hpp"

namespace {

using namespace vorbellix;
namespace stdfs = std::filesystem;

// Adds numbered entries to the default settings. The content depends on nothing but the loop
// counters, so each benchmark works on an equal tree.
settings::Settings large_tree() {
  settings::Settings s = settings::default_settings();
  for (int i = 0; i < 3000; ++i)
    s.dictionary.terms.push_back({"Term" + std::to_string(i),
                                  {"term " + std::to_string(i), "turm " + std::to_string(i), "tern" + std::to_string(i)}});
  for (int i = 0; i < 1000; ++i)
    s.dictionary.replacements.push_back({"teh" + std::to_string(i), "the" + std::to_string(i)});
  for (int i = 0; i < 500; ++i)
    s.snippets.items.push_back({"snippet-" + std::to_string(i), "my signature " + std::to_string(i),
                                "Best regards,\nAnna Example\n{date} — sent from {app}", std::nullopt});
  for (int i = 0; i < 30; ++i) {
    settings::Transform t;
    t.id = "user-" + std::to_string(i);
    t.name = "User transform " + std::to_string(i);
    t.description = "Rules of my own";
    t.kind = settings::TransformKind::Rules;
    t.system = "Rewrite the text in a friendly tone.";
    t.steps = {settings::Step{settings::Step::Replace{"foo", "bar", true, true}},
               settings::Step{settings::Step::Lines{{settings::LinesMode::Kind::SplitOn, ", "}}},
               settings::Step{settings::Step::Trim{}}};
    s.transforms.items.push_back(std::move(t));
  }
  // Each mode goes in just before the last one, which keeps the default list's last mode at the
  // end: [A, Z] becomes [A, app-0, Z], then [A, app-0, app-1, Z]. This needs at least one default
  // mode, and end() must be taken anew each time because insert invalidates iterators.
  for (int i = 0; i < 7; ++i)
    s.modes.insert(s.modes.end() - 1,
                   settings::Mode{"app-" + std::to_string(i), "App", settings::Matcher{settings::Matcher::WindowTitle{"Jira|Linear"}},
                                  "casual", "en", settings::InjectionStrategy::Ax, true});
  return s;
}

// Points the process at a temporary home directory for as long as the object lives, then deletes
// it. The benchmarks that touch the disk declare it before their first store call, so the
// variables are already set when the store runs.
struct Home {
  stdfs::path root;
  Home() {
    // mkdtemp replaces the six X's in place, so it needs a writable string; root copies the
    // resulting path before templ goes away.
    std::string templ = (stdfs::temp_directory_path() / "vx-bench-XXXXXX").string();
    root = mkdtemp(templ.data());
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    core::paths::set_profile_data_dir(std::nullopt);
    core::log::set_level(core::log::Level::Error);
  }
  ~Home() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

void BM_LoadLargeSettings(benchmark::State& state) {
  Home home;
  const auto tree = large_tree();
  // Untimed: the new home holds no settings yet, so the file must be written before it can be
  // measured and loaded.
  settings::store::save_settings(tree);
  const auto bytes = stdfs::file_size(settings::store::settings_path());
  for (auto _ : state) {
    auto s = settings::store::load_settings();
    benchmark::DoNotOptimize(s);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  // Bytes are iterations times file size: 10 loads of a 500,000-byte file count as 5,000,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LoadLargeSettings)->Unit(benchmark::kMillisecond);

void BM_SaveLargeSettings(benchmark::State& state) {
  Home home;
  const auto tree = large_tree();
  for (auto _ : state) settings::store::save_settings(tree);
  // Read after the loop, since the first save creates the file. The tree never changes, so the
  // last file's size stands for every iteration.
  const auto bytes = stdfs::file_size(settings::store::settings_path());
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SaveLargeSettings)->Unit(benchmark::kMillisecond);

// The in-memory halves, without the file system.
void BM_ReadLargeTreeFromText(benchmark::State& state) {
  const std::string text = *settings::serialize_settings_pretty(large_tree());
  for (auto _ : state) {
    // Both the JSON parse and the conversion to settings are timed; the text was made before the
    // loop.
    auto s = settings::settings_from_value(*core::json::parse(text));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReadLargeTreeFromText)->Unit(benchmark::kMillisecond);

void BM_WriteLargeTreeAsText(benchmark::State& state) {
  const auto tree = large_tree();
  for (auto _ : state) {
    auto text = settings::serialize_settings_pretty(tree);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteLargeTreeAsText)->Unit(benchmark::kMillisecond);

}  // namespace
