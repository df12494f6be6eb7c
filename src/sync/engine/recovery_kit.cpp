// The recovery kit: the sending page printed to a PDF file the user chose.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "sync/engine/commands.hpp"

namespace vorbellix::sync::commands {

namespace {

constexpr double kKitMarginPt = 48.0;
constexpr auto kKitPoll = std::chrono::milliseconds(100);

bool kit_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

void trim_kit_name(std::string& s) {
  while (!s.empty() && kit_space(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && kit_space(s[start])) ++start;
  s.erase(0, start);
}

}  // namespace

// Drops path separators, colons and control characters, trims the ends, and removes one ".pdf"
// before adding it back, so the ending is not doubled. " a/b:kit.pdf " becomes "abkit.pdf"; an
// empty suggestion or a bare ".pdf" falls back to the fixed name.
std::string recovery_pdf_name(std::string_view suggested) {
  std::string kept;
  for (std::size_t i = 0; i < suggested.size();) {
    const auto c = static_cast<unsigned char>(suggested[i]);
    if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7F) {
      ++i;
      continue;
    }
    // U+0080 to U+009F arrive as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < suggested.size()) {
      const auto n = static_cast<unsigned char>(suggested[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        // Both bytes go together, since either one alone would be broken UTF-8. C2 followed by A0
        // or above is an ordinary character and is kept.
        i += 2;
        continue;
      }
    }
    kept.push_back(static_cast<char>(c));
    ++i;
  }
  trim_kit_name(kept);
  if (kept.ends_with(".pdf")) {
    kept.resize(kept.size() - 4);
    // Removing the ending can expose a space: "kit .pdf" leaves "kit " here.
    trim_kit_name(kept);
  }
  if (kept.empty()) kept = "Vorbellix";
  return kept + ".pdf";
}

// Checks for the header at the start and the end marker within the last 1024 bytes, so a few bytes
// after the marker do no harm. A 5000-byte file is searched from offset 3976. A file without its
// end marker yet counts as not whole.
bool is_whole_pdf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!all.starts_with("%PDF-")) return false;
  const std::size_t tail = all.size() > 1024 ? all.size() - 1024 : 0;
  return all.find("%%EOF", tail) != std::string::npos;
}

Answer<bool> sync_print_recovery(platform::Shell& app, platform::FileDialogs& dialogs, std::string_view window,
                                 std::string_view pdf_name, std::chrono::milliseconds limit) {
  platform::SaveRequest ask;
  ask.default_name = recovery_pdf_name(pdf_name);
  ask.filters = {platform::FileFilter{"PDF", {"pdf"}}};
  const auto chosen = dialogs.pick_save(ask);
  // Choosing no path is answered with false, not with an error.
  if (!chosen) return false;
  std::error_code ec;
  // An earlier PDF at this path would pass is_whole_pdf and be taken for the new one.
  std::filesystem::remove(*chosen, ec);

  struct Printing {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> finished;
  };
  // Shared with the callback, so a callback that arrives after the deadline still has a live mutex
  // and flag to write to.
  auto printing = std::make_shared<Printing>();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  app.print_to_pdf(window, chosen->string(), kKitMarginPt, [printing](bool ok) {
    std::lock_guard<std::mutex> l(printing->m);
    printing->finished = ok;
    printing->cv.notify_all();
  });
  for (;;) {
    std::optional<bool> finished;
    {
      std::unique_lock<std::mutex> l(printing->m);
      printing->cv.wait_until(l, std::min(deadline, std::chrono::steady_clock::now() + kKitPoll),
                              [&] { return printing->finished.has_value(); });
      finished = printing->finished;
    }
    if (finished && !*finished) {
      core::log::warn(engine::kCommandsTarget, "sync: the recovery kit could not be printed");
      return std::unexpected(SyncCommandError::Local);
    }
    // A successful callback is not enough; the file itself must be complete. The deadline is
    // tested only afterwards, so a file finished at the last moment still counts.
    if (finished && is_whole_pdf(*chosen)) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Once the flag is set the wait above returns at once, and without this pause the loop would
    // reread the file without rest.
    if (finished) std::this_thread::sleep_for(kKitPoll);
  }
  core::log::warn(engine::kCommandsTarget, "sync: the recovery PDF did not appear");
  return std::unexpected(SyncCommandError::Local);
}

}  // namespace vorbellix::sync::commands
