/*
 * Turns a feedback form into one JSON post, with a redacted piece of the newest log when the user
 * asks for it. Incoming JSON goes through read_input, which checks its shape only; send_feedback
 * then collects the log excerpt and the machine facts, has validate trim and limit the input, and
 * builds the body. Log lines pass a target filter before redaction, and a log that cannot be read
 * does not stop the post. Sending starts with a token when the user is signed in and can fall back
 * to a post without one.
 */
#include "feedback/feedback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/try.hpp"
#include "net/http.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::feedback {

namespace {

using account::commands::AccountCommandError;
using account::api::ApiError;
using core::json::Json;
using core::json::OrderedJson;

core::regex::Pattern compiled_pattern(std::string_view text) {
  // The patterns are fixed: failing to compile one is a fault of this program.
  auto p = core::regex::Pattern::compile(text);
  if (!p) throw std::logic_error(fmt::format("feedback pattern {}: {}", text, p.error()));
  return *std::move(p);
}

// One rule of the log redaction: whatever the pattern matches is replaced as a whole by the
// literal replacement text.
struct Redaction {
  core::regex::Pattern pattern;
  std::string_view replacement;
  // A line without any of these texts cannot match, and is not searched (empty: always searched).
  std::array<std::string_view, 2> needs{};
};

// Order counts, because each rule runs on the output of the one before it. "/home/user/x" becomes
// "~/x", and "token=abc" becomes "<redacted>" with its key name gone. The third rule lists no
// needed texts, as its alternatives share none, so it is searched on every line that gets this
// far. In the last pattern the doubled braces are format escapes that leave a plain "at least
// kLongValueChars" repeat between two quotes.
const std::array<Redaction, 5>& redactions() {
  // Built the first time a line passes the target filter, shared by every later call.
  static const std::array<Redaction, 5> kAll{{
      {compiled_pattern(R"(/(?:Users|home)/[^/\s"'<>)]+)"), "~", {"/Users/", "/home/"}},
      {compiled_pattern(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})"), "<email>", {"@", {}}},
      {compiled_pattern(R"((?i)bearer\s+\S+|\bsk-[A-Za-z0-9_\-]{6,}|\b[A-Za-z0-9_]{32,}\b|(key|token|secret|password)=\S+)"),
       "<redacted>"},
      {compiled_pattern(R"(\?[^\s"')]+)"), "?\u2026", {"?", {}}},
      {compiled_pattern(fmt::format(R"("[^"]{{{},}}")", kLongValueChars)), "\"\u2026\"", {"\"", {}}},
  }};
  return kAll;
}

// Copies the text between matches and puts the replacement in place of each match. The search runs
// on the original text, so inserted text is never matched again within the same rule.
std::string replace_every(const core::regex::Pattern& pattern, const std::string& text, std::string_view with) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto m = pattern.find(text, at);
    if (!m) break;
    const auto [begin, end] = m->groups.front();
    out.append(text, at, begin - at);
    out.append(with);
    // An empty match would be found again at the same offset for ever, so one byte is copied and
    // the search moves past it.
    if (end == begin) {
      if (begin < text.size()) out.push_back(text[begin]);
      at = begin + 1;
    } else {
      at = end;
    }
  }
  // After an empty match at the very end, `at` is one past the size, and append would throw for
  // such an offset.
  if (at < text.size()) out.append(text, at, std::string::npos);
  return out;
}

// `what` must not be empty: find would succeed at every offset and the loop would not end.
// Stepping over the inserted text keeps a replacement that contains `what` from being replaced
// again.
void replace_plain(std::string& text, std::string_view what, std::string_view with) {
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

// The fourth of four bracketed fields at the start of the line, written back to back.
std::optional<std::string_view> line_target(std::string_view line) {
  // "[a][b][c][net] text" gives "net". A space between two brackets, a missing bracket or fewer
  // than four fields gives none, and redact_log then drops the line.
  std::size_t at = 0;
  std::string_view field;
  for (int i = 0; i < 4; ++i) {
    if (at >= line.size() || line[at] != '[') return std::nullopt;
    const auto close = line.find(']', at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    field = line.substr(at + 1, close - at - 1);
    at = close + 1;
  }
  return field;
}

// The allow list for log lines: a line leaves the machine only when its target is named here or
// lies below a listed one.
bool target_may_leave(std::string_view target) {
  if (target == "vorbellix_lib") return true;
  for (std::string_view t : LOG_TARGETS) {
    if (target == t) return true;
    // With "abc" in the list, "abc::net" passes, while "abcd" and a bare "abc::" do not: the
    // separator must follow directly, with at least one character after it.
    if (target.size() > t.size() + 2 && target.starts_with(t) && target.substr(t.size(), 2) == "::") return true;
  }
  return false;
}

// Counts characters rather than bytes, so the cut never falls inside a UTF-8 sequence. A text
// shorter than the limit comes back whole.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < text.size() && chars < limit) {
    at += text::decode_at(text, at).len;
    ++chars;
  }
  return text.substr(0, at);
}

// Characters above U+FFFF take a surrogate pair in UTF-16; the image name limit is counted in
// these units.
std::size_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

bool valid_email(std::string_view email) {
  if (email.size() >= 255) return false;
  if (text::contains_white_space(email)) return false;
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = email.substr(at + 1);
  if (domain.empty() || domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos) return false;
  if (domain.front() == '.' || email.back() == '.') return false;
  return true;
}

std::expected<FeedbackKind, std::string> read_kind(const Json& v) {
  if (!v.is_string()) return std::unexpected(std::string("kind: expected one of bug, idea, question, other"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "bug") return FeedbackKind::Bug;
  if (s == "idea") return FeedbackKind::Idea;
  if (s == "question") return FeedbackKind::Question;
  if (s == "other") return FeedbackKind::Other;
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `bug`, `idea`, `question`, `other`", s));
}

// Two layers of result: null is a success that holds no text, while any other type that is not a
// string is an error naming the key.
std::expected<std::optional<std::string>, std::string> read_optional_text(const Json& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(fmt::format("{}: expected a string or null", key));
  return std::optional<std::string>(v.get<std::string>());
}

// `data` must be present as a string but may be empty here; validate later treats an empty one as
// no image. Members other than `data` and `name` are ignored.
std::expected<std::optional<Image>, std::string> read_image(const Json& v) {
  if (v.is_null()) return std::optional<Image>();
  if (!v.is_object()) return std::unexpected(std::string("image: expected an object or null"));
  const auto data = v.find("data");
  if (data == v.end() || !data->is_string()) return std::unexpected(std::string("image: missing field `data`"));
  Image img{data->get<std::string>(), std::nullopt};
  if (const auto name = v.find("name"); name != v.end()) {
    img.name = VX_TRY(read_optional_text(*name, "image.name"));
  }
  return std::optional<Image>(std::move(img));
}

}  // namespace

// The words used in the request body, the same ones read_kind accepts. The return after the switch
// covers a value outside the enumeration.
std::string_view kind_text(FeedbackKind k) {
  switch (k) {
    case FeedbackKind::Bug: return "bug";
    case FeedbackKind::Idea: return "idea";
    case FeedbackKind::Question: return "question";
    case FeedbackKind::Other: return "other";
  }
  return "other";
}

std::string_view kind_member_name(FeedbackKind k) {
  switch (k) {
    case FeedbackKind::Bug: return "Bug";
    case FeedbackKind::Idea: return "Idea";
    case FeedbackKind::Question: return "Question";
    case FeedbackKind::Other: return "Other";
  }
  return "Other";
}

// Accepts two forms: an object with named members, or an array in the order kind, message, email,
// attach_log, image. Both only fill the pointers, which borrow from `value`, so the type checks
// below are shared. In the array the email place must exist but may be null; in the object the
// member may be left out.
std::expected<Input, std::string> read_input(const Json& value) {
  Input in;
  const Json* kind = nullptr;
  const Json* message = nullptr;
  const Json* email = nullptr;
  const Json* attach = nullptr;
  const Json* image = nullptr;
  if (value.is_array()) {
    if (value.size() < 4 || value.size() > 5)
      return std::unexpected(fmt::format("invalid length {}, expected 4 or 5 elements", value.size()));
    kind = &value[0];
    message = &value[1];
    email = &value[2];
    attach = &value[3];
    if (value.size() == 5) image = &value[4];
  } else if (value.is_object()) {
    // A null pointer means the member is absent, which is kept apart from a member that is present
    // and holds null.
    auto field = [&](std::string_view key) -> const Json* {
      const auto it = value.find(std::string(key));
      return it == value.end() ? nullptr : &*it;
    };
    kind = field("kind");
    message = field("message");
    email = field("email");
    attach = field("attach_log");
    image = field("image");
    if (!kind) return std::unexpected(std::string("missing field `kind`"));
    if (!message) return std::unexpected(std::string("missing field `message`"));
    if (!attach) return std::unexpected(std::string("missing field `attach_log`"));
  } else {
    return std::unexpected(std::string("expected an object or an array"));
  }
  in.kind = VX_TRY(read_kind(*kind));
  if (!message->is_string()) return std::unexpected(std::string("message: expected a string"));
  in.message = message->get<std::string>();
  if (email) {
    in.email = VX_TRY(read_optional_text(*email, "email"));
  }
  if (!attach->is_boolean()) return std::unexpected(std::string("attach_log: expected a boolean"));
  in.attach_log = attach->get<bool>();
  if (image) {
    in.image = VX_TRY(read_image(*image));
  }
  return in;
}

std::optional<std::string> redact_log(std::string_view line, const std::optional<std::string>& home) {
  const auto target = line_target(line);
  // The filter looks at the line as it was written, before any replacement can change the target.
  // None means the line is left out of the excerpt entirely.
  if (!target || !target_may_leave(*target)) return std::nullopt;
  std::string out(line);
  // The patterns know only folders under /Users and /home, so the actual home folder is replaced
  // first, wherever it lies. A home of "/" is skipped, since it would turn every slash into "~".
  if (home && home->size() >= 2) replace_plain(out, *home, "~");
  for (const auto& r : redactions()) {
    const bool may_match = r.needs[0].empty() || std::ranges::any_of(r.needs, [&](std::string_view n) {
      return !n.empty() && out.find(n) != std::string::npos;
    });
    if (may_match) out = replace_every(r.pattern, out, r.replacement);
  }
  // Cutting comes last: a quoted value or an address cut in half beforehand might no longer match
  // its pattern and would stay readable.
  return first_chars(out, kMaxLineChars);
}

// Keeps the newest lines that pass the filter, in their original order. The line limit applies
// while reading, so the queue stays bounded however long the text is, and the byte limit applies
// once at the end.
std::string log_excerpt(std::string_view text, const std::optional<std::string>& home) {
  std::deque<std::string> kept;
  std::size_t bytes = 0;
  auto keep = [&](std::string line) {
    // Each line is counted with one line feed, so the sum is one more than the joined text: "ab"
    // and "c" count 5 and join to 4 bytes.
    bytes += line.size() + 1;
    kept.push_back(std::move(line));
    while (kept.size() > kMaxExcerptLines) {
      bytes -= kept.front().size() + 1;
      kept.pop_front();
    }
  };
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (auto r = redact_log(line, home)) keep(*std::move(r));
  }
  // Whole lines are dropped from the old end until the rest fits. If even the newest line alone is
  // too large, the result is empty and feedback_body leaves the diagnostics out.
  while (bytes > kMaxExcerptBytes && !kept.empty()) {
    bytes -= kept.front().size() + 1;
    kept.pop_front();
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out += kept[i];
  }
  return out;
}

// Picks the ".log" file with the latest modification time and passes its last kLogReadBytes bytes
// to log_excerpt. None means that no log was found or it could not be read.
std::optional<std::string> read_log_excerpt(const fs::path& folder, const std::optional<std::string>& home) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> newest;
  struct timespec newest_time {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    const auto dot = name.rfind('.');
    // Only the last extension counts: "a.log" is taken, while "a.log.1" and a file named just
    // ".log" are skipped.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "log") continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto& t = st.st_mtim;
    // Seconds are compared first, then nanoseconds, then the path, so files with equal times give
    // the same choice whatever order the folder lists them in.
    const bool later = !newest || t.tv_sec > newest_time.tv_sec ||
                       (t.tv_sec == newest_time.tv_sec &&
                        (t.tv_nsec > newest_time.tv_nsec || (t.tv_nsec == newest_time.tv_nsec && it->path() > *newest)));
    if (later) {
      newest = it->path();
      newest_time = t;
    }
  }
  if (!newest) return std::nullopt;
  auto fail = [](int e) -> std::optional<std::string> {
    core::log::warn(kTarget, "feedback: the log could not be read: {}", std::strerror(e));
    return std::nullopt;
  };
  // Without O_NONBLOCK, opening a named pipe that ends in ".log" would wait until something opened
  // it for writing.
  const int fd = ::open(newest->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the value is saved before it.
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // A file 100 bytes over the limit is read from offset 100. The first line may then be only a
  // tail, and redact_log keeps it only if what is left still starts with four bracketed fields.
  const std::size_t from = size > kLogReadBytes ? size - kLogReadBytes : 0;
  std::string bytes;
  bytes.resize(std::min(size, kLogReadBytes));
  std::size_t got = 0;
  // pread may return fewer bytes than asked, so reading goes on until the buffer is full. An
  // interrupted call is repeated, and 0 means the file became shorter after fstat.
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the zero bytes that resize put in the part that was never filled.
  bytes.resize(got);
  return log_excerpt(text::lossy_utf8(bytes), home);
}

// Reads KEY=value lines, where a later line with the same key wins. The result is empty when the
// file cannot be read or holds none of the three keys.
std::string os_version_from(const fs::path& os_release) {
  auto text = core::fs::read_file(os_release, 64 * 1024);
  if (!text) return {};
  std::string pretty, name, version;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string_view value = text::trim(line.substr(eq + 1));
    // Takes off one pair of matching quotes; the size check keeps a lone quote character from
    // counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (key == "PRETTY_NAME") pretty = value;
    else if (key == "NAME") name = value;
    else if (key == "VERSION_ID") version = value;
  }
  // PRETTY_NAME wins when it is not empty. Otherwise NAME=Foo with VERSION_ID=12 gives "Foo 12",
  // and either one alone is used as it is.
  std::string out = !pretty.empty() ? pretty : (version.empty() ? name : (name.empty() ? version : name + " " + version));
  return std::string(text::trim(text::lossy_utf8(out)));
}

std::string device_from(const fs::path& product_name) {
  auto text = core::fs::read_file(product_name, 4096);
  if (!text) return "PC";
  const std::string trimmed(text::trim(text::lossy_utf8(*text)));
  return trimmed.empty() ? "PC" : trimmed;
}

// Takes the input by value and returns it cleaned. Faults in the message or email give
// InvalidFeedback, and oversized image data has its own error; an overlong image name is
// shortened, not refused.
std::expected<Input, AccountCommandError> validate(Input in) {
  in.message = std::string(text::trim(in.message));
  if (in.message.empty() || text::char_count(in.message) > kMaxMessageChars) return std::unexpected(AccountCommandError::InvalidFeedback);
  if (in.email) {
    in.email = std::string(text::trim(*in.email));
    // A blank email counts as none given, so it is not held against the address check.
    if (in.email->empty()) in.email.reset();
    else if (!valid_email(*in.email)) return std::unexpected(AccountCommandError::InvalidFeedback);
  }
  if (in.image) {
    if (in.image->data.empty()) {
      in.image.reset();
    } else if (text::char_count(in.image->data) > kMaxImageDataChars) {
      return std::unexpected(AccountCommandError::ImageTooLarge);
    } else if (in.image->name) {
      const std::string_view trimmed = text::trim(*in.image->name);
      std::size_t units = 0;
      std::size_t at = 0;
      while (at < trimmed.size()) {
        const auto c = text::decode_at(trimmed, at);
        // Stops before a character that does not fit whole, so a surrogate pair is never split.
        // With a limit of 5, "abcd" followed by an emoji needs 6 units and is cut to "abcd".
        if (units + utf16_units(c.cp) > kMaxImageNameUnits) break;
        units += utf16_units(c.cp);
        at += c.len;
      }
      if (at == 0) in.image->name.reset();
      else in.image->name = std::string(trimmed.substr(0, at));
    }
  }
  return in;
}

// Optional members that have no value are left out rather than sent as null. The body expects
// input that validate has already cleaned.
OrderedJson feedback_body(const Input& in, const Facts& facts, const std::optional<std::string>& diagnostics) {
  OrderedJson body = OrderedJson::object();
  body["kind"] = kind_text(in.kind);
  body["message"] = in.message;
  if (in.email) body["email"] = *in.email;
  body["platform"] = "linux";
  body["app_version"] = facts.app_version;
  body["os_version"] = facts.os_version;
  body["device"] = facts.device;
  body["locale"] = facts.locale;
  if (diagnostics && !diagnostics->empty()) body["diagnostics"] = *diagnostics;
  if (in.image) {
    OrderedJson img = OrderedJson::object();
    img["data"] = in.image->data;
    if (in.image->name) img["name"] = *in.image->name;
    body["image"] = std::move(img);
  }
  return body;
}

namespace {

// One post; the status error carries the answer's "reason" whether the service puts it at the top
// of its error body or among the error's details.
std::expected<void, ApiError> post_feedback(const account::api::AccountClient& client, const std::string& body,
                                            const std::optional<std::string>& token) {
  // A client that carries a refusal fails here, before any request is built.
  if (client.refusal) return std::unexpected(ApiError::unreachable(*client.refusal));
  const std::string url = client.url("/feedback");
  net::Request req = net::Request::post(url, body, "application/json");
  req.with_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(account::api::kRequestTimeout));
  if (token) req.bearer(*token);
  auto answer = client.http->send(req);
  if (!answer) {
    ApiError e = account::api::from_http_error(answer.error(), url);
    // Runs only when the converted error has no reason yet. A body that does not parse, or has no
    // string under "reason", leaves the error as it was.
    if (e.kind == ApiError::Kind::Status && !e.reason) {
      auto doc = core::json::parse_unique_keys(answer.error().body);
      if (doc && doc->is_object())
        if (const auto r = doc->find("reason"); r != doc->end() && r->is_string()) e.reason = r->get<std::string>();
    }
    return std::unexpected(std::move(e));
  }
  auto doc = core::json::parse_unique_keys(answer->body);
  if (!doc) return std::unexpected(ApiError::unexpected(doc.error().text));
  // An answer counts as success only if it is a JSON object with an "id"; the value of the id is
  // not used.
  if (!doc->is_object() || !doc->contains("id")) return std::unexpected(ApiError::unexpected("missing field `id`"));
  return {};
}

// Failures after which send_body still posts, without a token. Any other token failure is returned
// to the caller.
bool gives_up_token(const ApiError& e) {
  return e.kind == ApiError::Kind::SignedOut || e.kind == ApiError::Kind::Keychain;
}

// Makes at most two posts. Without a signed_in callback the user counts as signed out and the post
// carries no token.
std::expected<void, ApiError> send_body(const Services& svc, const std::string& body) {
  if (!svc.signed_in || !svc.signed_in()) return post_feedback(svc.client, body, std::nullopt);
  auto token = account::api::access_token(svc.client);
  if (!token) {
    if (gives_up_token(token.error())) return post_feedback(svc.client, body, std::nullopt);
    return std::unexpected(token.error());
  }
  auto first = post_feedback(svc.client, body, *token);
  // Only a 401 leads to a renewed token; success and all other errors are final.
  if (first || !first.error().is_status(401)) return first;
  auto renewed = account::api::refresh_session(svc.client, *token);
  if (!renewed) {
    if (gives_up_token(renewed.error())) return post_feedback(svc.client, body, std::nullopt);
    return std::unexpected(renewed.error());
  }
  // The answer to this second post is returned as it is, even another 401, so there is no retry
  // loop.
  return post_feedback(svc.client, body, *renewed);
}

}  // namespace

// The excerpt is read before validation, so input that is then refused has still cost a log read.
// Without an excerpt the feedback goes out all the same.
std::expected<void, AccountCommandError> send_feedback(const Services& svc, Input input) {
  std::optional<std::string> excerpt;
  if (input.attach_log && svc.log_folder) excerpt = read_log_excerpt(*svc.log_folder, svc.home);
  const Facts facts = svc.facts ? svc.facts() : Facts{};
  // `input` is moved from here, so its attach_log flag has to be read above.
  const auto valid = VX_TRY(validate(std::move(input)));
  const std::string body = core::json::compact(feedback_body(valid, facts, excerpt));
  VX_TRY_AS(send_body(svc, body), [](const ApiError& e) {
    return account::commands::classify_api_error(account::commands::AccountOp::Feedback, e);
  });
  // Logs the kind alone, which keeps the user's message and email out of the log.
  core::log::info(kTarget, "feedback sent ({})", kind_member_name(valid.kind));
  return {};
}

}  // namespace vorbellix::feedback
