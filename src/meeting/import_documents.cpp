// The text of word-processor and web documents: docx and odt from their XML, html by libxml2's
// parser, rtf by a small control-word reader, .doc through antiword run as a child, and PDF text
// by poppler. Outside files are parsed without DTDs, entities or network, and what is inflated or
// read from a child is capped.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <libxml/HTMLparser.h>
#include <poll.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pugixml.hpp>

#include <fmt/format.h>

#include "meeting/internal/import.hpp"
#include "meeting/importer.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::importer {

// Reads the archive front to back once and copies the wanted entries into memory, keyed by their
// path inside the zip; an empty `wanted` takes each named entry. The cap holds per entry, not for
// the sum. A wanted entry that isn't there is no error: it is simply absent from the map, so the
// caller has to look it up.
std::expected<std::map<std::string, std::string>, std::string> zip_entries(const std::filesystem::path& path,
                                                                           const std::vector<std::string>& wanted,
                                                                           std::size_t cap) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::unexpected(std::string("could not read the document: ") + archive_error_string(a.get()));
  std::map<std::string, std::string> out;
  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    const bool want = name && (wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end());
    if (!want) {
      archive_read_data_skip(a.get());
      continue;
    }
    std::string data;
    char buf[64 * 1024];
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) != 0;) {
      if (n < 0) return std::unexpected(std::string("could not read the document: ") + archive_error_string(a.get()));
      data.append(buf, static_cast<std::size_t>(n));
      // Checked after each chunk of at most 64 KB, on the bytes really inflated rather than on the
      // size the zip declares, so a small entry that expands enormously stops here shortly after
      // passing the cap.
      if (data.size() > cap)
        return std::unexpected(fmt::format("the file is too large to import: its part {} inflates past {} MB", name,
                                           cap / (1024 * 1024)));
    }
    // emplace keeps the first entry when two share a name; the later one is read but dropped.
    out.emplace(name, std::move(data));
  }
  // The loop also ends on warnings and errors, so anything but a clean end of archive fails the
  // whole read instead of returning a partial map.
  if (r != ARCHIVE_EOF)
    return std::unexpected(std::string("could not read the document: ") + archive_error_string(a.get()));
  return out;
}

std::expected<pugi::xml_document, std::string> parse_import_xml(const std::string& xml) {
  // parse_ws_pcdata keeps text nodes made of white space alone, which the default drops. Without
  // it a run holding just the space between two words would vanish and the words would join.
  pugi::xml_document doc;
  // Default parsing: no DOCTYPE processing, so no entities beyond the five predefined ones.
  const auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!r) return std::unexpected(std::string("could not read the document: ") + r.description());
  return doc;
}

// The result is a view into the node's own name, so it is valid no longer than the document. "w:p"
// gives "p"; a name without a colon comes back whole.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

namespace {

// Appends text in document order, recursing through elements it doesn't know so that runs inside
// tables, links or other wrappers are still found. Loose text nodes are ignored because text is
// taken from w:t alone; this also keeps the white space between tags, which the parser preserves,
// out of the result.
void docx_walk(const pugi::xml_node& node, std::string& out) {
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const auto name = std::string_view(child.name());
    if (name == "w:t") {
      out += child.text().get();
    } else if (name == "w:tab") {
      out += '\t';
    } else if (name == "w:br" || name == "w:cr") {
      out += '\n';
    } else if (name == "w:p") {
      docx_walk(child, out);
      // The newline follows the content, so each paragraph ends its own line and an empty one
      // leaves a blank line.
      out += '\n';
    } else if (name == "w:delText" || name == "w:instrText") {
      // deleted text and field codes are not the document's text
    } else {
      docx_walk(child, out);
    }
  }
}

// Unlike docx_walk, takes character data wherever it stands, since here the text sits directly in
// paragraphs and spans rather than in an element of its own.
void odt_walk(const pugi::xml_node& node, std::string& out) {
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata) {
      out += child.value();
      continue;
    }
    if (child.type() != pugi::node_element) continue;
    const auto name = std::string_view(child.name());
    if (name == "text:s") {
      // text:s stands for a run of spaces with its length in text:c. A missing count means 1, and
      // the clamp keeps a huge one from filling memory: 3 gives 3 spaces, 0 gives 1, 5000 gives
      // 1000.
      const int n = std::max(1, std::min(child.attribute("text:c").as_int(1), 1000));
      out.append(static_cast<std::size_t>(n), ' ');
    } else if (name == "text:tab") {
      out += '\t';
    } else if (name == "text:line-break") {
      out += '\n';
    } else if (name == "text:p" || name == "text:h") {
      odt_walk(child, out);
      out += '\n';
    } else if (name == "office:annotation" || name == "text:note") {
      // comments and notes are not the body's text
    } else {
      odt_walk(child, out);
    }
  }
}

// Shared path of docx and odt: pull one XML part out of the zip, parse it, and let `walk` collect
// the text from the document node down. Failures of the first two steps pass through with their
// own message.
std::expected<std::string, std::string> zipped_xml_text(const std::filesystem::path& path, const std::string& part,
                                                        void (*walk)(const pugi::xml_node&, std::string&)) {
  auto entries = zip_entries(path, {part});
  if (!entries) return std::unexpected(entries.error());
  const auto it = entries->find(part);
  if (it == entries->end()) return std::unexpected("could not read the document: it has no " + part);
  auto doc = parse_import_xml(it->second);
  if (!doc) return std::unexpected(doc.error());
  std::string out;
  walk(*doc, out);
  return out;
}

bool html_block(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {"p",  "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6",
                                                 "ul", "ol",  "table", "blockquote", "pre", "section", "article",
                                                 "header", "footer", "dt", "dd", "hr"};
  return std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks);
}

// Visits a node, its following siblings and, by recursion, their children. Block elements start
// and end on a line of their own, but a newline is added just where the text doesn't already end
// in one, so nested blocks such as a div around a p don't pile up blank lines.
void html_walk(xmlNode* node, std::string& out) {
  for (auto* n = node; n; n = n->next) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content) out += reinterpret_cast<const char*>(n->content);
      continue;
    }
    if (n->type != XML_ELEMENT_NODE) continue;
    const std::string_view name = n->name ? reinterpret_cast<const char*>(n->name) : "";
    if (name == "script" || name == "style" || name == "head" || name == "template" || name == "noscript") continue;
    const bool block = html_block(name);
    if (block && !out.empty() && !out.ends_with('\n')) out += '\n';
    // Cells are parted by a tab, put before a cell unless it opens a line: a row with cells a and
    // b gives "a", tab, "b", and the end of the tr adds the newline.
    if (name == "td" || name == "th") {
      if (!out.empty() && !out.ends_with('\n')) out += '\t';
    }
    html_walk(n->children, out);
    if (block && !out.ends_with('\n')) out += '\n';
  }
}

std::expected<std::string, std::string> html_text(const std::filesystem::path& path) {
  auto bytes = read_import_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  // No network, no DTD loading; the HTML parser only knows HTML's own entity names.
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                      HTML_PARSE_NOBLANKS | HTML_PARSE_NOIMPLIED;
  // Bytes that are valid UTF-8 are declared as such, overriding what the page says about itself;
  // otherwise the null encoding leaves it to the parser to work out. The length is clamped because
  // libxml2 takes an int.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      htmlReadMemory(bytes->data(), static_cast<int>(std::min<std::size_t>(bytes->size(), INT32_MAX)), nullptr,
                     text::is_valid_utf8(*bytes) ? "UTF-8" : nullptr, options),
      &xmlFreeDoc);
  if (!doc) return std::unexpected(std::string("could not read the document: not an HTML file"));
  std::string out;
  // A document without a root gives a null node, for which the walk does nothing and the text
  // stays empty.
  html_walk(xmlDocGetRootElement(doc.get()), out);
  return out;
}

// Rich text: groups, control words and symbols. Destinations that are not body text (font and
// colour tables, style sheets, pictures, metadata, "\*" groups) are skipped.
std::expected<std::string, std::string> rtf_text(const std::filesystem::path& path) {
  auto bytes = read_import_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view s = *bytes;
  if (!s.starts_with("{\\rtf")) return std::unexpected(std::string("could not read the document: not an RTF file"));
  static constexpr std::string_view kSkipped[] = {"fonttbl", "colortbl", "stylesheet", "info", "pict", "header",
                                                  "footer", "headerl", "headerr", "footerl", "footerr", "object",
                                                  "listtable", "listoverridetable", "revtbl", "rsidtbl", "generator",
                                                  "xmlnstbl", "themedata", "colorschememapping", "datastore",
                                                  "latentstyles", "filetbl", "fldinst"};
  struct Group {
    bool skip = false;
    int uc = 1;
  };
  std::vector<Group> stack{{}};
  std::string out;
  std::string pending_1252;  // \'hh bytes, decoded together so a run stays one text
  auto flush = [&] {
    if (!pending_1252.empty()) out += windows_1252_text(pending_1252);
    pending_1252.clear();
  };
  // Text from control words goes through here: pending bytes are flushed first so they keep their
  // place before it, and a skipped group drops the text itself.
  auto emit = [&](std::string_view t) {
    flush();
    if (!stack.back().skip) out += t;
  };
  int skip_chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '{') {
      flush();
      if (stack.size() > 10'000) return std::unexpected(std::string("could not read the document: groups nest too deep"));
      // The new group starts as a copy of its parent, so everything nested in a skipped
      // destination is skipped too, and the closing brace restores the outer state by popping.
      stack.push_back(stack.back());
      ++i;
      continue;
    }
    if (c == '}') {
      flush();
      // The bottom entry stays even when closing braces outnumber opening ones, so stack.back() is
      // valid throughout.
      if (stack.size() > 1) stack.pop_back();
      ++i;
      continue;
    }
    // Line breaks in the source are mere layout; real ones come from words such as \par. Pending
    // bytes aren't flushed, so a run of \'hh split over two lines is still decoded as one.
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '\\') {
      if (skip_chars > 0) {
        --skip_chars;
      } else if (!stack.back().skip) {
        flush();
        out += c;
      }
      ++i;
      continue;
    }
    // A control symbol or word.
    if (i + 1 >= s.size()) break;
    const char d = s[i + 1];
    if (d == '\\' || d == '{' || d == '}') {
      emit(std::string_view(&s[i + 1], 1));
      i += 2;
      continue;
    }
    if (d == '\'') {
      if (i + 4 <= s.size()) {
        const auto hex = std::string(s.substr(i + 2, 2));
        char* end = nullptr;
        const long v = std::strtol(hex.c_str(), &end, 16);
        if (skip_chars > 0) {
          // Counts as one fallback character however many source characters it takes, and is
          // dropped even if it would decode.
          --skip_chars;
        } else if (end == hex.c_str() + 2 && !stack.back().skip) {
          pending_1252.push_back(static_cast<char>(v));
        }
      }
      i += 4;
      continue;
    }
    if (d == '*') {
      // Marks the group already open, so what follows up to its closing brace is dropped, whatever
      // destination word comes next.
      stack.back().skip = true;
      i += 2;
      continue;
    }
    if (d == '~') {
      emit("\u00A0");
      i += 2;
      continue;
    }
    if (d == '-' || d == '_') {
      // \_ is a hyphen that forbids a break, kept as a plain one; \- just marks where a word may
      // be split and leaves no text.
      if (d == '_') emit("-");
      i += 2;
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(d))) {
      i += 2;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
    const auto word = s.substr(i + 1, j - i - 1);
    std::optional<long> param;
    if (j < s.size() && (s[j] == '-' || std::isdigit(static_cast<unsigned char>(s[j])))) {
      // At most 10 characters are taken, sign included, which keeps the number within a 64-bit
      // long.
      std::size_t k = j + 1;
      while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])) && k - j < 10) ++k;
      param = std::strtol(std::string(s.substr(j, k - j)).c_str(), nullptr, 10);
      j = k;
    }
    // One space after a control word is its delimiter and not text; a second space is kept.
    if (j < s.size() && s[j] == ' ') ++j;
    i = j;
    if (std::find(std::begin(kSkipped), std::end(kSkipped), word) != std::end(kSkipped)) {
      stack.back().skip = true;
    } else if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page") {
      emit("\n");
    } else if (word == "tab" || word == "cell") {
      emit("\t");
    } else if (word == "uc" && param) {
      stack.back().uc = static_cast<int>(std::clamp(*param, 0L, 10L));
    } else if (word == "u" && param) {
      long v = *param;
      // RTF writes the code as a signed 16-bit number, so values above 32767 arrive negative:
      // -3913 + 65536 = 61623, which is U+F0B7.
      if (v < 0) v += 65536;
      std::string u;
      // A surrogate half is not a character and has no UTF-8 form of its own, so it becomes the
      // replacement character.
      text::append_utf8(u, (v >= 0xD800 && v <= 0xDFFF) ? U'\uFFFD' : static_cast<char32_t>(v));
      emit(u);
      skip_chars = stack.back().uc;
    } else if (word == "emdash") {
      emit("\u2014");
    } else if (word == "endash") {
      emit("\u2013");
    } else if (word == "lquote") {
      emit("\u2018");
    } else if (word == "rquote") {
      emit("\u2019");
    } else if (word == "ldblquote") {
      emit("\u201C");
    } else if (word == "rdblquote") {
      emit("\u201D");
    } else if (word == "bullet") {
      emit("\u2022");
    }
  }
  flush();
  return out;
}

}  // namespace

// Reads to end of file; the size asked for beforehand merely reserves memory and doesn't limit the
// read. Errors come back as the bare system message, without the prefix the document readers use.
std::expected<std::string, std::string> read_import_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  std::string bytes;
  bytes.reserve(size);
  char buf[64 * 1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) bytes.append(buf, n);
  // fread returns 0 both at the end and on an error, so this check keeps a failed read from
  // passing as a shorter file.
  if (std::ferror(f.get())) return std::unexpected(std::string(std::strerror(errno)));
  return bytes;
}

namespace {
// Result of a child that didn't get to run; `start_error` being set is what tells it from one that
// ran and failed.
ChildResult child_start_failed(int e) {
  ChildResult r;
  r.start_error = std::strerror(e);
  return r;
}
}  // namespace

// Runs a program without a shell, its stdin from /dev/null, and gathers stdout and stderr until
// both close, the time limit passes or one stream outgrows its cap. A third pipe reports whether
// execve worked. Blocks the calling thread, and reaps the child before returning.
ChildResult run_import_child(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::seconds time_limit) {
  ChildResult result;
  int out_pipe[2], err_pipe[2], exec_pipe[2];
  // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on 1 and 2
  // don't inherit the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return child_start_failed(errno);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]), close(out_pipe[1]);
    return child_start_failed(errno);
  }
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]), close(out_pipe[1]), close(err_pipe[0]), close(err_pipe[1]);
    return child_start_failed(errno);
  }
  // The argument and environment arrays are built before the fork because allocating in the child
  // could deadlock on a heap lock another thread held at that moment. They point into `program`,
  // `args` and `home_var`, which outlive the execve.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A small fixed environment: the user's home (antiword looks there first for its tables) and UTF-8.
  const char* home = std::getenv("HOME");
  const std::string home_var = std::string("HOME=") + (home && *home ? home : "/");
  std::vector<char*> env{const_cast<char*>(home_var.c_str()), const_cast<char*>("LANG=C.UTF-8"),
                         const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    const rlimit mem{kChildMemoryLimit, kChildMemoryLimit};
    setrlimit(RLIMIT_AS, &mem);
    // Processor time gets the same limit as the clock. A child killed by it isn't marked
    // timed_out, since the parent didn't kill it; it just counts as unsuccessful.
    const rlimit cpu{static_cast<rlim_t>(time_limit.count()), static_cast<rlim_t>(time_limit.count())};
    setrlimit(RLIMIT_CPU, &cpu);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(program.c_str(), argv.data(), env.data());
    const int e = errno;
    (void)!write(exec_pipe[1], &e, sizeof e);
    _exit(127);
  }
  // The parent has to give up its write ends, or the reads below would not see end of file once
  // the child is gone.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(exec_pipe[1]);
  if (pid < 0) {
    const int e = errno;
    close(out_pipe[0]), close(err_pipe[0]), close(exec_pipe[0]);
    return child_start_failed(e);
  }
  int exec_errno = 0;
  // Waits until the child has either started the program, which closes the pipe and makes read
  // return 0, or sent a full errno. Must come after the parent closed its own write end, or it
  // would block.
  const bool exec_failed = read(exec_pipe[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
  close(exec_pipe[0]);
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Waits at most a second at a time, or less when less is left, so that the deadline is looked
    // at again.
    const int r = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[64 * 1024];
      const auto n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[k].fd);
        // poll ignores negative descriptors, so the finished stream drops out while the other is
        // still read.
        fds[k].fd = -1;
        --open_fds;
        continue;
      }
      // The cap holds for each stream apart. Exactly the cap is allowed; the chunk that would pass
      // it is not stored.
      if (sinks[k]->size() + static_cast<std::size_t>(n) > kChildOutputCap) {
        kill(pid, SIGKILL);
        killed = true;
        result.over_cap = true;
        // The break leaves just the inner loop; the zero ends the outer one.
        open_fds = 0;
        break;
      }
      sinks[k]->append(buf, static_cast<std::size_t>(n));
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  // Collects the child so that no zombie stays, again after a signal interrupts the wait. This
  // also runs when execve failed, as there was still a forked process.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exec_failed) return child_start_failed(exec_errno);
  // Both limits end in a kill; over_cap tells them apart, so at most one of the two flags is set.
  result.timed_out = killed && !result.over_cap;
  result.success = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

namespace {

// Width 0 makes antiword put each paragraph on one line instead of wrapping it. The checks go from
// the most specific cause to the least, because success is false in all the failing cases and
// would hide the reason.
std::expected<std::string, std::string> doc_text(const std::filesystem::path& path) {
  const auto r = run_import_child(kAntiwordPath, {"-m", "UTF-8.txt", "-w", "0", path.string()}, std::chrono::seconds{60});
  if (r.start_error) return std::unexpected("antiword: " + *r.start_error);
  if (r.over_cap) return std::unexpected(std::string("could not read the document: its text passes 256 MB"));
  if (r.timed_out) return std::unexpected(std::string("could not read the document: antiword took too long"));
  if (!r.success) return std::unexpected("could not read the document: " + std::string(text::trim(text::lossy_utf8(r.err))));
  return text::lossy_utf8(r.out);
}

}  // namespace

// Chooses the reader by extension alone, ignoring case, so "Notes.DOCX" is read as docx; the
// content is judged by the reader. PDF is not among them and has its own function below.
std::expected<std::string, std::string> document_file_text(const std::filesystem::path& path) {
  auto ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".docx") return zipped_xml_text(path, "word/document.xml", docx_walk);
  if (ext == ".odt") return zipped_xml_text(path, "content.xml", odt_walk);
  if (ext == ".htm" || ext == ".html") return html_text(path);
  if (ext == ".rtf") return rtf_text(path);
  if (ext == ".doc") return doc_text(path);
  return std::unexpected(std::string("this kind of file cannot be imported"));
}

std::expected<std::string, std::string> pdf_text(const std::filesystem::path& path) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  // A locked document is one that needs a password, so it is refused like one that can't be
  // opened.
  if (!doc || doc->is_locked()) return std::unexpected(std::string("could not open the PDF"));
  std::string out;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // A page that can't be loaded is passed over and the others are still read.
    if (!page) continue;
    const auto bytes = page->text().to_utf8();
    // Pages are parted by a newline, left out while no text has come yet.
    if (!out.empty()) out += '\n';
    out.append(bytes.begin(), bytes.end());
  }
  // Scanned pages hold pictures and give no text, so a blank result is reported as an error rather
  // than imported as an empty document.
  if (text::is_blank(out)) return std::unexpected(std::string("the PDF has no text layer (a scan?) — nothing to import"));
  return out;
}

}  // namespace vorbellix::meeting::importer
