// The text of word-processor and web documents: docx and odt from their XML and PDF text by poppler
// (both in the document library, src/meeting/documents/, opened on the first of them), html by
// libxml2's parser, rtf by a small control-word reader, .doc through antiword run as a child.
// Outside files are parsed without DTDs, entities or network, and what is inflated or read from a
// child is capped.
#include <fcntl.h>
#include <libxml/HTMLparser.h>
#include <poll.h>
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

#include <fmt/format.h>

#include "core/try.hpp"
#include "meeting/import/document_library.hpp"
#include "meeting/import/importer.hpp"
#include "meeting/internal/import.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::importer {

std::expected<std::map<std::string, std::string>, std::string> zip_entries(const std::filesystem::path& path,
                                                                           const std::vector<std::string>& wanted,
                                                                           std::size_t cap) {
  return VX_TRY(documents::library())->zip_entries(path, wanted, cap);
}

namespace {

bool html_block(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {"p",  "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6",
                                                 "ul", "ol",  "table", "blockquote", "pre", "section", "article",
                                                 "header", "footer", "dt", "dd", "hr"};
  return std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks);
}

// The text of the nodes from `first` on, in document order, without recursion: the parser keeps
// whatever depth a file nests to. False when the text passes the import's cap.
bool html_walk(xmlNode* first, std::string& out) {
  const auto is_block = [](xmlNode* n) { return html_block(n->name ? reinterpret_cast<const char*>(n->name) : ""); };
  xmlNode* n = first;
  while (n) {
    bool descend = false;
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content) out += reinterpret_cast<const char*>(n->content);
    } else if (n->type == XML_ELEMENT_NODE) {
      const std::string_view name = n->name ? reinterpret_cast<const char*>(n->name) : "";
      if (name != "script" && name != "style" && name != "head" && name != "template" && name != "noscript") {
        if (is_block(n) && !out.empty() && !out.ends_with('\n')) out += '\n';
        if ((name == "td" || name == "th") && !out.empty() && !out.ends_with('\n')) out += '\t';
        descend = true;
      }
    }
    if (out.size() > kImportTextCap) return false;
    if (descend && n->children) {
      n = n->children;
      continue;
    }
    // Leaving an element ends its block; then the next node is the first sibling found upwards.
    for (;;) {
      if (descend && is_block(n) && !out.ends_with('\n')) out += '\n';
      if (n->next) {
        n = n->next;
        break;
      }
      n = n->parent;
      if (!n || n == first->parent) return true;
      descend = true;
    }
  }
  return true;
}

std::expected<std::string, std::string> html_text(const std::filesystem::path& path) {
  auto bytes = VX_TRY(read_import_bytes(path));
  // No network, no DTD loading; the HTML parser only knows HTML's own entity names.
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                      HTML_PARSE_NOBLANKS | HTML_PARSE_NOIMPLIED;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      htmlReadMemory(bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)), nullptr,
                     text::is_valid_utf8(bytes) ? "UTF-8" : nullptr, options),
      &xmlFreeDoc);
  if (!doc) return std::unexpected(std::string("could not read the document: not an HTML file"));
  std::string out;
  if (!html_walk(xmlDocGetRootElement(doc.get()), out))
    return std::unexpected(too_large_to_import(path, fmt::format("its text passes {} MB", kImportTextCap >> 20)));
  return out;
}

// Destinations that are not body text.
constexpr std::string_view kRtfSkipped[] = {"fonttbl", "colortbl", "stylesheet", "info", "pict", "header",
                                            "footer", "headerl", "headerr", "footerl", "footerr", "object",
                                            "listtable", "listoverridetable", "revtbl", "rsidtbl", "generator",
                                            "xmlnstbl", "themedata", "colorschememapping", "datastore",
                                            "latentstyles", "filetbl", "fldinst"};

// Rich text: groups, control words and symbols. Destinations that are not body text (font and
// colour tables, style sheets, pictures, metadata, "\*" groups) are skipped.
class RtfReader {
 public:
  explicit RtfReader(std::string_view s) : s_(s) {}

  std::expected<std::string, std::string> read() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '{') {
        flush();
        if (stack_.size() > 10'000) return std::unexpected(std::string("could not read the document: groups nest too deep"));
        stack_.push_back(stack_.back());
        ++i_;
      } else if (c == '}') {
        flush();
        if (stack_.size() > 1) stack_.pop_back();
        ++i_;
      } else if (c == '\r' || c == '\n') {
        ++i_;
      } else if (c != '\\') {
        plain(c);
      } else if (i_ + 1 >= s_.size()) {
        break;
      } else {
        control();
      }
    }
    flush();
    return std::move(out_);
  }

 private:
  struct Group {
    bool skip = false;
    int uc = 1;
  };

  void flush() {
    if (!pending_1252_.empty()) out_ += windows_1252_text(pending_1252_);
    pending_1252_.clear();
  }

  void emit(std::string_view t) {
    flush();
    if (!stack_.back().skip) out_ += t;
  }

  void plain(char c) {
    if (skip_chars_ > 0) {
      --skip_chars_;
    } else if (!stack_.back().skip) {
      flush();
      out_ += c;
    }
    ++i_;
  }

  // A control symbol, or else a control word.
  void control() {
    const char d = s_[i_ + 1];
    if (d == '\\' || d == '{' || d == '}') {
      emit(std::string_view(&s_[i_ + 1], 1));
    } else if (d == '\'') {
      hex_byte();
      return;
    } else if (d == '*') {
      stack_.back().skip = true;
    } else if (d == '~') {
      emit("\u00A0");
    } else if (d == '-' || d == '_') {
      if (d == '_') emit("-");
    } else if (std::isalpha(static_cast<unsigned char>(d))) {
      control_word();
      return;
    }
    i_ += 2;
  }

  // \'hh: a byte of the Windows code page.
  void hex_byte() {
    if (i_ + 4 <= s_.size()) {
      const auto hex = std::string(s_.substr(i_ + 2, 2));
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (skip_chars_ > 0) {
        --skip_chars_;
      } else if (end == hex.c_str() + 2 && !stack_.back().skip) {
        pending_1252_.push_back(static_cast<char>(v));
      }
    }
    i_ += 4;
  }

  void control_word() {
    std::size_t j = i_ + 1;
    while (j < s_.size() && std::isalpha(static_cast<unsigned char>(s_[j]))) ++j;
    const auto word = s_.substr(i_ + 1, j - i_ - 1);
    std::optional<long> param;
    if (j < s_.size() && (s_[j] == '-' || std::isdigit(static_cast<unsigned char>(s_[j])))) {
      std::size_t k = j + 1;
      while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k])) && k - j < 10) ++k;
      param = std::strtol(std::string(s_.substr(j, k - j)).c_str(), nullptr, 10);
      j = k;
    }
    if (j < s_.size() && s_[j] == ' ') ++j;
    i_ = j;
    apply_word(word, param);
  }

  void apply_word(std::string_view word, std::optional<long> param) {
    if (std::find(std::begin(kRtfSkipped), std::end(kRtfSkipped), word) != std::end(kRtfSkipped)) {
      stack_.back().skip = true;
    } else if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page") {
      emit("\n");
    } else if (word == "tab" || word == "cell") {
      emit("\t");
    } else if (word == "uc" && param) {
      stack_.back().uc = static_cast<int>(std::clamp(*param, 0L, 10L));
    } else if (word == "u" && param) {
      long v = *param;
      if (v < 0) v += 65536;
      std::string u;
      text::append_utf8(u, (v >= 0xD800 && v <= 0xDFFF) ? U'\uFFFD' : static_cast<char32_t>(v));
      emit(u);
      skip_chars_ = stack_.back().uc;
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

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Group> stack_{{}};
  std::string out_;
  std::string pending_1252_;  // \'hh bytes, decoded together so a run stays one text
  int skip_chars_ = 0;
};

std::expected<std::string, std::string> rtf_text(const std::filesystem::path& path) {
  auto bytes = VX_TRY(read_import_bytes(path));
  const std::string_view s = bytes;
  if (!s.starts_with("{\\rtf")) return std::unexpected(std::string("could not read the document: not an RTF file"));
  return RtfReader(s).read();
}

}  // namespace

std::expected<std::string, std::string> read_import_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  const auto too_large = [&] {
    return std::unexpected(too_large_to_import(path, fmt::format("it holds more than {} MB", kImportFileCap >> 20)));
  };
  if (size > kImportFileCap) return too_large();
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  std::string bytes;
  bytes.reserve(size);
  char buf[64 * 1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) {
    if (n > kImportFileCap - bytes.size()) return too_large();  // it grew while being read
    bytes.append(buf, n);
  }
  if (std::ferror(f.get())) return std::unexpected(std::string(std::strerror(errno)));
  return bytes;
}

namespace {
ChildResult child_start_failed(int e) {
  ChildResult r;
  r.start_error = std::strerror(e);
  return r;
}

// The child's output, its errors, and the word of a failed exec.
struct ChildPipes {
  int out[2];
  int err[2];
  int exec[2];
};

// 0, or the errno of the pipe that could not be made, with those made before it closed again.
int open_child_pipes(ChildPipes& p) {
  if (pipe2(p.out, O_CLOEXEC) != 0) return errno;
  if (pipe2(p.err, O_CLOEXEC) != 0) {
    close(p.out[0]), close(p.out[1]);
    return errno;
  }
  if (pipe2(p.exec, O_CLOEXEC) != 0) {
    close(p.out[0]), close(p.out[1]), close(p.err[0]), close(p.err[1]);
    return errno;
  }
  return 0;
}

// The child's arguments and environment, built before the fork: the child may only make
// async-signal-safe calls.
struct ChildCommand {
  ChildCommand(const std::string& program, const std::vector<std::string>& args) {
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A small fixed environment: the user's home (antiword looks there first for its tables) and UTF-8.
    const char* home = std::getenv("HOME");
    home_var = std::string("HOME=") + (home && *home ? home : "/");
    env = {const_cast<char*>(home_var.c_str()), const_cast<char*>("LANG=C.UTF-8"),
           const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  }
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  std::string home_var;
  std::vector<char*> argv;
  std::vector<char*> env;
};

// The child's side of the fork: its limits, its standard streams, and the exec, whose failure is
// written to the exec pipe. Only async-signal-safe calls.
[[noreturn]] void exec_child(const std::string& program, ChildCommand& cmd, const ChildPipes& p,
                             std::chrono::seconds time_limit) {
  const rlimit mem{kChildMemoryLimit, kChildMemoryLimit};
  setrlimit(RLIMIT_AS, &mem);
  const rlimit cpu{static_cast<rlim_t>(time_limit.count()), static_cast<rlim_t>(time_limit.count())};
  setrlimit(RLIMIT_CPU, &cpu);
  const int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  dup2(p.out[1], 1);
  dup2(p.err[1], 2);
  execve(program.c_str(), cmd.argv.data(), cmd.env.data());
  const int e = errno;
  (void)!write(p.exec[1], &e, sizeof e);
  _exit(127);
}

// Reads the child's output and errors into the result until both close, the time runs out or one
// passes the cap, and closes both. True when the child was killed for the time or the cap.
bool collect_child_output(pid_t pid, int out_fd, int err_fd, std::chrono::seconds time_limit, ChildResult& result) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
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
    const int r = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[64 * 1024];
      const auto n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
        continue;
      }
      if (sinks[k]->size() + static_cast<std::size_t>(n) > kChildOutputCap) {
        kill(pid, SIGKILL);
        killed = true;
        result.over_cap = true;
        open_fds = 0;
        break;
      }
      sinks[k]->append(buf, static_cast<std::size_t>(n));
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  return killed;
}
}  // namespace

ChildResult run_import_child(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::seconds time_limit) {
  ChildResult result;
  ChildPipes pipes;
  if (const int e = open_child_pipes(pipes); e != 0) return child_start_failed(e);
  ChildCommand command(program, args);
  const pid_t pid = fork();
  if (pid == 0) exec_child(program, command, pipes, time_limit);
  close(pipes.out[1]);
  close(pipes.err[1]);
  close(pipes.exec[1]);
  if (pid < 0) {
    const int e = errno;
    close(pipes.out[0]), close(pipes.err[0]), close(pipes.exec[0]);
    return child_start_failed(e);
  }
  int exec_errno = 0;
  const bool exec_failed = read(pipes.exec[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
  close(pipes.exec[0]);
  const bool killed = collect_child_output(pid, pipes.out[0], pipes.err[0], time_limit, result);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exec_failed) return child_start_failed(exec_errno);
  result.timed_out = killed && !result.over_cap;
  result.success = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

namespace {

std::expected<std::string, std::string> doc_text(const std::filesystem::path& path) {
  const auto r = run_import_child(kAntiwordPath, {"-m", "UTF-8.txt", "-w", "0", path.string()}, std::chrono::seconds{60});
  if (r.start_error) return std::unexpected("antiword: " + *r.start_error);
  if (r.over_cap) return std::unexpected(std::string("could not read the document: its text passes 256 MB"));
  if (r.timed_out) return std::unexpected(std::string("could not read the document: antiword took too long"));
  if (!r.success) return std::unexpected("could not read the document: " + std::string(text::trim(text::lossy_utf8(r.err))));
  return text::lossy_utf8(r.out);
}

}  // namespace

std::expected<std::string, std::string> document_file_text(const std::filesystem::path& path) {
  auto ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".docx" || ext == ".odt") {
    const auto* docs = VX_TRY(documents::library());
    return ext == ".docx" ? docs->docx_text(path) : docs->odt_text(path);
  }
  if (ext == ".htm" || ext == ".html") return html_text(path);
  if (ext == ".rtf") return rtf_text(path);
  if (ext == ".doc") return doc_text(path);
  return std::unexpected(std::string("this kind of file cannot be imported"));
}

std::expected<std::string, std::string> pdf_text(const std::filesystem::path& path) {
  auto out = VX_TRY(VX_TRY(documents::library())->pdf_text(path));
  if (text::is_blank(out)) return std::unexpected(std::string("the PDF has no text layer (a scan?) — nothing to import"));
  return out;
}

}  // namespace vorbellix::meeting::importer
