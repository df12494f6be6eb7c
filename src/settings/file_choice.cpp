/*
 * Asks for files on the main thread from whichever thread calls, and turns the answer into a local
 * path. `ask_open` and `ask_save` wrap the dialog call in a closure, hand it to the host's hop and
 * block until it has run or been dropped. `local_path` then accepts a plain path or a file URL.
 */
#include "settings/file_choice.hpp"

#include <future>
#include <memory>
#include <string>

#include "core/ascii.hpp"
#include "core/main_loop.hpp"

namespace vorbellix::settings::file_choice {

namespace {

// The closure owns the only sending end, so dropping every copy of it unrun breaks the promise.
template <class R>
std::optional<R> ask_on_main(const MainHop& hop, std::function<R()> fn) {
  // Held by `shared_ptr` because `std::function` needs a copyable closure and a promise can only
  // be moved.
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> answer = promise->get_future();
  // The promise is moved in, not copied: a reference kept here would stop it from breaking, and
  // `get()` would wait for ever on a dropped job.
  hop([promise = std::move(promise), fn = std::move(fn)]() {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return answer.get();
  } catch (...) {
    // A broken promise and an exception thrown by `fn` look the same to the caller.
    return std::nullopt;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void post_to_main(std::function<void()> job) {
  // Run at once on the main thread: a queued job could not start while this thread waits in
  // `ask_on_main`.
  if (core::is_main_thread()) {
    job();
    return;
  }
  // Without a loop the job is destroyed unrun, which a waiting `ask_on_main` sees as no answer.
  if (auto* loop = core::MainLoop::get()) loop->post(std::move(job));
}

std::optional<std::vector<std::filesystem::path>> ask_open(const DialogHost& host, platform::OpenRequest request) {
  platform::FileDialogs* dialogs = &host.dialogs;
  return ask_on_main<std::vector<std::filesystem::path>>(
      host.on_main, [dialogs, request = std::move(request)] { return dialogs->pick_open(request); });
}

// The outer optional is empty when the dialog never answered; the inner one is what `pick_save`
// returned.
std::optional<std::optional<std::filesystem::path>> ask_save(const DialogHost& host, platform::SaveRequest request) {
  platform::FileDialogs* dialogs = &host.dialogs;
  return ask_on_main<std::optional<std::filesystem::path>>(
      host.on_main, [dialogs, request = std::move(request)] { return dialogs->pick_save(request); });
}

core::Result<std::filesystem::path> local_path(const std::filesystem::path& answer) {
  const std::string& text = answer.native();
  const auto scheme_end = text.find("://");
  const bool has_scheme = scheme_end != std::string::npos && scheme_end > 0 &&
                          text.find('/') == scheme_end + 1;
  if (!has_scheme) {
    if (text.empty()) return core::fail(std::string(kNotAPathText));
    return answer;
  }
  const std::string scheme = core::ascii::lower(std::string_view(text).substr(0, scheme_end));
  if (scheme != "file") return core::fail(std::string(kNotAPathText));
  std::string_view rest = std::string_view(text).substr(scheme_end + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return core::fail(std::string(kNotAPathText));
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return core::fail(std::string(kNotAPathText));
  std::string_view encoded = rest.substr(slash);
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands, "%" included.
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex_digit(encoded[i + 1]) >= 0 && hex_digit(encoded[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_digit(encoded[i + 1]) * 16 + hex_digit(encoded[i + 2])));
      i += 2;
    } else {
      decoded.push_back(encoded[i]);
    }
  }
  // A path with a NUL byte cannot name a file.
  if (decoded.find('\0') != std::string::npos) return core::fail(std::string(kNotAPathText));
  return std::filesystem::path(decoded);
}

}  // namespace vorbellix::settings::file_choice
