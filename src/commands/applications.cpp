/*
 * Serves the page's commands about applications, the command line link, the site and the data
 * folder. Each handler fetches its services for the shell that called it, passes them to a plain
 * function that knows nothing of the dispatcher, and turns the result into an answer. The
 * application list is built from desktop entries first and running clients second, with the first
 * holder of an id winning. The link functions work on one symlink path, and after a change they
 * read the status back from disk.
 */
#include "commands/applications.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <unordered_set>
#include <utility>

#include "core/args.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/try.hpp"
#include "text/case.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::commands::applications {

namespace {

using core::json::OrderedJson;

constexpr std::string_view kAppsTarget = "vorbellix_lib::commands";
// Passed to read_file as the size limit for one desktop entry; an entry that cannot be read under
// it is skipped.
constexpr std::size_t kMaxEntryBytes = 256 * 1024;

// For text shown or sent as JSON. File operations must use the path itself, since bytes that are
// not UTF-8 do not survive this.
std::string lossy_path(const fs::path& p) { return text::lossy_utf8(p.native()); }

// The text after the last dot, which must not be the name's first character.
std::string_view name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // ".desktop" has its last dot at position 0 and so has no extension, while "a.b.desktop" gives
  // "desktop".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string system_error_text(int e) { return std::strerror(e); }

}  // namespace

// The order is a priority: installed_apps keeps the first entry it meets for an id, so the user's
// own folder overrides the shared ones.
std::vector<fs::path> xdg_application_folders() {
  std::vector<fs::path> out{core::paths::data_home() / "applications"};
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // An unset and an empty variable both mean the default list. Empty pieces are skipped below, so
  // "/a::/b" gives two folders besides the user's.
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  while (true) {
    const auto colon = list.find(':');
    const std::string_view one = list.substr(0, colon);
    if (!one.empty()) out.push_back(fs::path(std::string(one)) / "applications");
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// Returns nothing when the text has no [Desktop Entry] group or is hidden, and an empty string
// when the group merely lacks a name. Keys in other groups, such as those of a desktop action, are
// passed over.
std::optional<std::string> desktop_entry_display_name(std::string_view text) {
  bool in_entry = false;
  bool found_group = false;
  std::optional<std::string> name;
  bool hidden = false;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a newline takes all the remaining text, which empties it and ends the
    // loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      found_group = found_group || in_entry;
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, eq));
    const std::string_view value = text::trim(line.substr(eq + 1));
    // The first Name counts, but the last Hidden does. Keys are compared whole, so a translated
    // "Name[de]" is not taken for the name.
    if (key == "Name" && !name) name = std::string(value);
    else if (key == "Hidden") hidden = value == "true";
  }
  if (!found_group || hidden) return std::nullopt;
  return name.value_or(std::string());
}

std::vector<InstalledApp> installed_apps(const AppSources& sources) {
  std::vector<InstalledApp> out;
  // Starting with kOwnAppId in the set keeps that id out of the list, whether it comes from a
  // desktop entry or a running client.
  std::unordered_set<std::string> seen{std::string(kOwnAppId)};
  auto take = [&](std::string id, std::string name) {
    if (id.empty() || !seen.insert(id).second) return;
    out.push_back(InstalledApp{std::move(id), std::string(text::trim(name))});
  };
  for (const auto& folder : sources.folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // Errors come back in ec and do not throw: a folder that is missing or unreadable is passed
    // over, and a failure partway through keeps what was already taken.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Copied into a string because filename() returns a temporary path, and a reference into it
      // would dangle.
      const std::string file = it->path().filename().native();
      if (name_extension(file) != "desktop") continue;
      // Only a regular file of entry size is read: a FIFO in an entry's place is passed over.
      auto bytes = core::fs::read_file(it->path(), kMaxEntryBytes);
      if (!bytes) continue;
      auto name = desktop_entry_display_name(text::lossy_utf8(*bytes));
      if (!name) continue;
      // The id is the file name without its ending: "org.example.Editor.desktop" gives
      // "org.example.Editor".
      take(text::lossy_utf8(std::string_view(file).substr(0, file.size() - std::string_view(".desktop").size())), *name);
    }
  }
  // Running clients come last, so they add ids that no entry supplied and never replace an entry's
  // name.
  if (sources.running)
    for (auto& client : sources.running()) take(text::lossy_utf8(client.app_id), text::lossy_utf8(client.name));
  std::vector<std::pair<std::string, InstalledApp>> keyed;
  keyed.reserve(out.size());
  // The folded name is computed as a temporary before emplace_back moves the app, so the name is
  // still intact when it is read.
  for (auto& app : out) keyed.emplace_back(text::lowercase_root_locale(app.name), std::move(app));
  // Stable, so apps whose folded names are equal stay in the order they were gathered.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<InstalledApp> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, app] : keyed) sorted.push_back(std::move(app));
  return sorted;
}

OrderedJson installed_apps_json(const std::vector<InstalledApp>& apps) {
  OrderedJson out = OrderedJson::array();
  for (const auto& a : apps) {
    OrderedJson one = OrderedJson::object();
    one["bundle_id"] = a.bundle_id;
    one["name"] = a.name;
    out.push_back(std::move(one));
  }
  return out;
}

namespace {

// Reads the link itself without following it. A missing path and an ordinary file both give
// nothing, so cli_status reports either as not installed.
std::optional<fs::path> read_link_target(const fs::path& link) {
  std::error_code ec;
  auto target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target;
}

// Compared piece by piece, so "/opt//app" equals "/opt/app". Nothing is looked up on disk: two
// different links to one program still count as different.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

OrderedJson cli_status(const CliLink& cli) {
  // When the program's own path is unknown it becomes empty, and a link with a target is then
  // reported as stale.
  const fs::path exe = cli.executable ? cli.executable().value_or(fs::path()) : fs::path();
  const auto target = read_link_target(cli.link);
  OrderedJson out = OrderedJson::object();
  out["installed"] = target.has_value();
  out["path"] = lossy_path(cli.link);
  out["stale"] = target.has_value() && !same_components(*target, exe);
  return out;
}

std::expected<OrderedJson, std::string> install_cli(const CliLink& cli) {
  if (!cli.executable) return std::unexpected(std::string("the program's own path cannot be read"));
  const auto exe = VX_TRY(cli.executable());
  const fs::path dir = cli.link.parent_path();
  // A link given as a bare file name has no parent, and there would be no folder to stage the new
  // link in.
  if (dir.empty()) return std::unexpected(std::string("no directory to install into"));
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    const std::string d = lossy_path(dir);
    return std::unexpected(fmt::format("{} does not exist. Create it once with: sudo mkdir -p {} && sudo chown $(whoami) {}", d, d, d));
  }
  // The new link is made beside the old one and renamed over it: the path always holds either the
  // old entry or the new link, and a creation that fails leaves the old one in place.
  const fs::path staged = dir / fmt::format(".{}.{}.tmp", cli.link.filename().native(), core::ids::v4());
  // The error number is a parameter because the calls made while formatting may overwrite errno.
  auto by_hand = [&](int e) {
    return fmt::format("could not write {}: {}. By hand: sudo ln -sf {} {}", lossy_path(cli.link), system_error_text(e),
                       lossy_path(exe), lossy_path(cli.link));
  };
  if (::symlink(exe.c_str(), staged.c_str()) != 0) return std::unexpected(by_hand(errno));
  // rename replaces the old entry in one step, but just within one file system, which is why the
  // staged link sits in the same folder.
  if (::rename(staged.c_str(), cli.link.c_str()) != 0) {
    // Saved before the clean-up, since unlink can set errno itself and the message must tell why
    // the rename failed.
    const int e = errno;
    ::unlink(staged.c_str());
    return std::unexpected(by_hand(e));
  }
  core::log::info(kAppsTarget, "command line installed at {}", lossy_path(cli.link));
  return cli_status(cli);
}

std::expected<OrderedJson, std::string> remove_cli(const CliLink& cli) {
  // unlink removes the link and not the program it points to. A link that is already gone is an
  // error here, not a success.
  if (::unlink(cli.link.c_str()) != 0)
    return std::unexpected(fmt::format("could not remove {}: {}", lossy_path(cli.link), system_error_text(errno)));
  return cli_status(cli);
}

// Page names are matched against a fixed list before they reach the address, so text from the page
// cannot form any other one. "guide" gives the base followed by "/guide".
std::expected<std::string, std::string> site_page_url(std::string_view page) {
  if (page == "home") return std::string(kSiteBase) + "/";
  if (page == "guide" || page == "releases" || page == "download") return fmt::format("{}/{}", kSiteBase, page);
  return std::unexpected(fmt::format("no such page on the site: {}", page));
}

std::expected<void, std::string> open_site(platform::UrlOpener* opener, std::string_view page) {
  // The name is checked before the opener, so an unknown page gives the same error whether or not
  // a browser can be opened.
  const auto url = VX_TRY(site_page_url(page));
  if (!opener) return std::unexpected(std::string("no web browser can be opened here"));
  VX_TRY_AS(opener->open(url), core::message_of);
  return {};
}

std::expected<void, std::string> reveal_data_dir(const fs::path& folder, const ShowInFileManager& show) {
  std::error_code ec;
  // canonical resolves links and fails if the folder does not exist, so show receives an absolute
  // path that was there a moment before.
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(ec.message());
  if (!show) return std::unexpected(std::string("no file manager can be opened here"));
  return show(canonical);
}

void register_application_commands(Dispatcher& d, ServicesFor services) {
  // The handlers outlive this call, so each holds a shared pointer to the one factory. They call
  // it on every command and do not keep its result, so a command sees the services of that moment.
  auto svc = std::make_shared<ServicesFor>(std::move(services));
  (void)d.register_command("installed_apps", [svc](platform::Shell& app, const platform::Json&) -> PageAnswer {
    AppSources sources = (*svc)(app).sources;
    // The scan runs as a blocking task that owns its sources. An exception from it is caught here
    // and becomes an error string for the page.
    try {
      return respond_ordered(installed_apps_json(
          core::Runtime::global().run_blocking([sources = std::move(sources)] { return installed_apps(sources); })));
    } catch (const std::exception& e) {
      return respond_string(e.what());
    }
  });
  (void)d.register_command("cli_status", [svc](platform::Shell& app, const platform::Json&) -> PageAnswer {
    return respond_ordered(cli_status((*svc)(app).cli));
  });
  (void)d.register_command("install_cli", [svc](platform::Shell& app, const platform::Json&) -> PageAnswer {
    return respond(install_cli((*svc)(app).cli));
  });
  (void)d.register_command("remove_cli", [svc](platform::Shell& app, const platform::Json&) -> PageAnswer {
    return respond(remove_cli((*svc)(app).cli));
  });
  (void)d.register_command("open_site", [svc](platform::Shell& app, const platform::Json& a) -> PageAnswer {
    auto page = core::args::required_string("open_site", a, "page");
    if (!page) return respond_string(page.error());
    if (auto r = open_site((*svc)(app).opener, *page); !r) return respond_string(r.error());
    return respond_null();
  });
  (void)d.register_command("app_data_dir", [svc](platform::Shell& app, const platform::Json&) -> PageAnswer {
    return respond_ordered(OrderedJson(lossy_path((*svc)(app).data_dir)));
  });
  (void)d.register_command("reveal_app_data_dir", [svc](platform::Shell& app, const platform::Json&) -> PageAnswer {
    // Fetched once and kept, so the folder and the function that shows it come from the same set
    // of services.
    const Services s = (*svc)(app);
    if (auto r = reveal_data_dir(s.data_dir, s.show); !r) return respond_string(r.error());
    return respond_null();
  });
}

}  // namespace vorbellix::commands::applications
