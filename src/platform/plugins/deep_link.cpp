/*
 * Registers the program as the desktop's handler for its link schemes and picks the matching
 * addresses out of argument lists. Registration writes the desktop entry first, then drops the
 * schemes that already have a default in one of the user's files, and adds the rest to the shared
 * mimeapps.list. The plugin's start() fills the scheme list that links_in() matches against, so
 * before it has run no argument counts as a link. current() and handle_urls() both go through
 * links_in(), one for the process's own arguments and the other for those handed over later.
 */
#include "platform/plugins/deep_link.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/try.hpp"
#include "core/url.hpp"

namespace vorbellix::platform::plugins {

namespace {

constexpr std::string_view kLinkLogTarget = "vorbellix_lib::platform";
constexpr std::string_view kDefaultsGroup = "[Default Applications]";

// Carriage returns are trimmed as well, so a file with CRLF line ends gives the same headers, keys
// and values.
std::string_view trimmed_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The views point into the given text, which must outlive them. A final newline adds no empty last
// line: "a\nb\n" gives two lines, while "a\n\nb" gives three.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    out.push_back(text.substr(0, eol));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

// The key and value of a "key=value" line, blanks around either trimmed.
std::optional<std::pair<std::string_view, std::string_view>> entry_of(std::string_view line) {
  // Splits at the first equals sign, so later ones stay in the value.
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{trimmed_blanks(line.substr(0, eq)), trimmed_blanks(line.substr(eq + 1))};
}

// A value of only separators and blanks, such as ";", counts as no default.
bool names_something(std::string_view value) {
  for (char c : value)
    if (c != ';' && c != ' ' && c != '\t') return true;
  return false;
}

// The MIME types that have a default application in a mimeapps.list text.
std::vector<std::string> defaults_in(std::string_view text) {
  std::vector<std::string> out;
  bool in_defaults = false;
  for (const auto raw : lines_of(text)) {
    const auto line = trimmed_blanks(raw);
    if (line.starts_with('[')) {
      // Any other group header switches this off again, so keys under groups such as added
      // associations are not taken for defaults.
      in_defaults = line == kDefaultsGroup;
      continue;
    }
    if (!in_defaults) continue;
    if (const auto e = entry_of(line); e && names_something(e->second)) out.emplace_back(e->first);
  }
  return out;
}

// The user's mimeapps.list files that can hold a default, in the desktop's lookup order: the
// desktop-specific ones and the shared one in the config home, then the older one among the
// applications.
std::vector<std::filesystem::path> user_mimeapps_files() {
  std::vector<std::filesystem::path> out;
  if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP")) {
    std::string_view rest(desktops);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto name = rest.substr(0, colon);
      // The variable is a colon-separated list: "ubuntu:GNOME" gives ubuntu-mimeapps.list and then
      // gnome-mimeapps.list. Empty names are skipped, and so are names with a slash, which would
      // point into another folder.
      if (!name.empty() && name.find('/') == std::string_view::npos)
        out.push_back(core::paths::config_home() / (core::ascii::lower(name) + "-mimeapps.list"));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  out.push_back(core::paths::config_home() / "mimeapps.list");
  out.push_back(core::paths::data_home() / "applications" / "mimeapps.list");
  return out;
}

}  // namespace

// Works in two passes, and their order matters: the second must also double the backslashes that
// the first one added. A path /opt/a$b%c becomes "/opt/a\$b%c" with its quotes, then
// "/opt/a\\$b%%c". A single backslash in the path ends up as four.
std::string desktop_exec_argument(const std::filesystem::path& program) {
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

std::filesystem::path link_handler_entry_path(std::string_view identifier) {
  return core::paths::data_home() / "applications" / (std::string(identifier) + ".desktop");
}

std::string link_handler_entry(const LinkHandler& handler, const std::vector<std::string>& schemes) {
  std::string types;
  // Every type ends with a semicolon, the last one too: schemes a and b give
  // x-scheme-handler/a;x-scheme-handler/b;. The %u in the Exec line below is added outside the
  // escaped path, so it stays a field code that the desktop replaces with the address.
  for (const auto& s : schemes) types += "x-scheme-handler/" + s + ";";
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={} %u\nTerminal=false\nStartupNotify=false\n"
      "Categories=Utility;\nMimeType={}\n",
      handler.name, desktop_exec_argument(handler.program), types);
}

std::string with_default_handlers(std::string_view mimeapps, std::string_view desktop_id,
                                  const std::vector<std::string>& types, std::vector<std::string>* added) {
  const auto have = defaults_in(mimeapps);
  // The second search keeps a type that is listed twice in the request from getting two lines.
  std::vector<std::string> missing;
  for (const auto& t : types)
    if (std::find(have.begin(), have.end(), t) == have.end() &&
        std::find(missing.begin(), missing.end(), t) == missing.end())
      missing.push_back(t);
  if (added) *added = missing;
  if (missing.empty()) return std::string(mimeapps);

  std::string fresh;
  for (const auto& t : missing) fresh += fmt::format("{}={};\n", t, desktop_id);
  std::string out;
  bool in_defaults = false, placed = false;
  const auto lines = lines_of(mimeapps);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = trimmed_blanks(lines[i]);
    if (line.starts_with('[')) {
      in_defaults = line == kDefaultsGroup;
      out.append(lines[i]);
      out += '\n';
      // The new lines go directly under the first matching header. If the group appears again
      // further down, its header is copied but nothing is inserted a second time.
      if (in_defaults && !placed) {
        out += fresh;
        placed = true;
      }
      continue;
    }
    // A type listed with an empty value gets the new line instead.
    if (in_defaults) {
      const auto e = entry_of(line);
      // Only lines with an empty value can match here, because a type with any real default in
      // this text never got into the missing list. Dropping them leaves the new line as the only
      // one for that type.
      if (e && std::find(missing.begin(), missing.end(), e->first) != missing.end()) continue;
    }
    out.append(lines[i]);
    // The last line gets a newline only if the text had one, so an untouched ending stays as it
    // was.
    if (i + 1 < lines.size() || mimeapps.ends_with('\n')) out += '\n';
  }
  // With no such group in the text, one is added at the end after a blank line: "x=y" is followed
  // by a newline, an empty line and then the header. An empty text gets just the group.
  if (!placed) {
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
    out += std::string(kDefaultsGroup) + "\n" + fresh;
  }
  return out;
}

// The entry is written before any default names it, and a failed write returns early, so this call
// does not set a default that points to an entry it could not write.
core::Result<std::vector<std::string>> register_link_handler(const LinkHandler& handler,
                                                             const std::vector<std::string>& schemes) {
  if (handler.program.string().find_first_of("\n\r") != std::string::npos)
    return core::fail("the program's path cannot be written into a desktop entry");
  const auto entry = link_handler_entry_path(handler.identifier);
  const std::string text = link_handler_entry(handler, schemes);
  if (auto dir = core::fs::create_dirs(entry.parent_path()); !dir) return core::fail(dir.error().message());
  const auto old = core::fs::read_file(entry);
  // An entry that cannot be read is treated like a changed one and written again.
  if (!old || *old != text)
    if (auto w = core::fs::write_atomic(entry, text); !w) return core::fail(w.error().message());

  std::vector<std::string> types;
  for (const auto& s : schemes) types.push_back("x-scheme-handler/" + s);
  // A default in any of the user's files is the user's choice.
  for (const auto& file : user_mimeapps_files()) {
    const auto read = core::fs::read_file(file);
    if (!read) {
      // A file that does not exist holds no choice. Any other read error stops the registration,
      // since the file might hold a default that would then be overridden unnoticed.
      if (read.error().not_found()) continue;
      return core::fail(read.error().message());
    }
    const auto set = defaults_in(*read);
    std::erase_if(types, [&](const std::string& t) { return std::find(set.begin(), set.end(), t) != set.end(); });
  }
  const auto list = core::paths::config_home() / "mimeapps.list";
  std::string current;
  if (auto read = core::fs::read_file(list)) current = *std::move(read);
  std::vector<std::string> added;
  const std::string updated = with_default_handlers(current, handler.identifier + ".desktop", types, &added);
  // When every scheme already has a default, mimeapps.list is not rewritten and the answer is an
  // empty list.
  if (!added.empty()) {
    if (auto dir = core::fs::create_dirs(list.parent_path()); !dir) return core::fail(dir.error().message());
    if (auto w = core::fs::write_atomic(list, updated); !w) return core::fail(w.error().message());
  }
  std::vector<std::string> made;
  // Cuts the MIME prefix off again, so the caller gets scheme names as it passed them in.
  for (const auto& t : added) made.push_back(t.substr(std::string_view("x-scheme-handler/").size()));
  return made;
}

core::Status DeepLinkPlugin::start(Shell& shell) {
  // Cleared first so that a second start does not list the schemes twice.
  schemes_.clear();
  const auto& cfg = shell.config().plugins;
  try {
    for (const auto& s : cfg.at("deep-link").at("desktop").at("schemes")) schemes_.push_back(s.get<std::string>());
  } catch (const Json::exception&) {
    return core::fail("the deep-link settings name no scheme");
  }
  if (!handler_program_.empty()) {
    const LinkHandler handler{handler_program_, shell.config().identifier, shell.config().product_name};
    // A failed registration is only logged, because links can still arrive as arguments without
    // it.
    if (auto made = register_link_handler(handler, schemes_); !made) {
      core::log::warn(kLinkLogTarget, "could not register {} for its links: {}", handler.name, made.error().message());
    } else {
      for (const auto& s : *made) core::log::info(kLinkLogTarget, "{} now opens {}: links", handler.program.string(), s);
    }
  }
  return {};
}

std::vector<std::string> DeepLinkPlugin::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  for (const auto& a : args) {
    const auto u = core::url::parse(a);
    if (!u) continue;
    for (const auto& s : schemes_)
      if (u->scheme == s) {
        // The argument is kept as it was given, not rebuilt from its parsed parts. The break keeps
        // it from being added twice if the settings repeat a scheme.
        out.push_back(a);
        break;
      }
  }
  return out;
}

std::optional<std::vector<std::string>> DeepLinkPlugin::current() const {
  auto links = links_in(launch_args_);
  if (links.empty()) return std::nullopt;
  return links;
}

void DeepLinkPlugin::handle_urls(Shell& shell, const std::vector<std::string>& args) const {
  auto links = links_in(args);
  if (!links.empty()) shell.emit(kNewUrlEvent, Json(links));
}

}  // namespace vorbellix::platform::plugins
