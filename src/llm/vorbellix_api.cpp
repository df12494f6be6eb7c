/*
 * Cleans up a dictation through the hosted service and decides which address that service has. The
 * text is first cut into pieces, and each piece then goes through one cycle: take a token, post,
 * read the answer or map the failure to an LlmError. One deadline, started before the cutting,
 * covers all pieces and token calls, so a slow piece leaves less time for the next. The first
 * failing piece fails the whole call, and the pieces are joined only when all have succeeded. The
 * address comes from an environment variable if it passes the account settings' check, otherwise
 * from the built-in default.
 */
#include "llm/vorbellix_api.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "llm/wire.hpp"
#include "settings/account.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::llm::vorbellix_api {

namespace {

using core::json::Json;
using core::json::OrderedJson;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "vorbellix_lib::llm::vorbellix_api";
constexpr std::string_view kEnvBase = "VX_LLM_API_BASE";
constexpr std::string_view kTooLong = "The dictation is too long for the Vorbellix model";
constexpr std::string_view kUnfinished = "the model did not finish its answer";
constexpr std::string_view kSignIn = "Sign in to use Vorbellix LLM";
constexpr std::string_view kOnlyCleanUp = "The Vorbellix model only cleans up dictation";

// Where the piece of a full window ends (bytes into the window).
std::size_t cut_of(std::string_view window) {
  // Steps back one code point at a time and returns the offset after the sentence mark, so the
  // mark stays with its piece. The half is measured in bytes: in a 2,000-byte window a mark
  // starting at byte 1,000 still counts, while reaching one that starts at 999 ends the search.
  for (std::size_t end = window.size(); end > 0;) {
    const std::size_t start = text::prev_char_start(window, end);
    if (start * 2 < window.size()) break;
    if (text::is_sentence_end(text::decode_at(window, start).cp, text::SentenceEnd::cut)) return end;
    end = start;
  }
  // The white space itself is left to the rest, where cut_pieces trims it. Stopping at start 0
  // keeps the cut above zero; a cut of 0 would leave the rest as long as before and the caller's
  // loop would not advance.
  for (std::size_t end = window.size(); end > 0;) {
    const std::size_t start = text::prev_char_start(window, end);
    if (start == 0) break;
    if (text::is_white_space(text::decode_at(window, start).cp)) return start;
    end = start;
  }
  return window.size();
}

// The error `code` of the account service's error body, or the status as three digits.
std::string error_code(int status, std::string_view body) {
  if (auto doc = core::json::parse(body); doc && doc->is_object()) {
    if (const auto error = doc->find("error"); error != doc->end() && error->is_object())
      if (const auto code = error->find("code"); code != error->end() && code->is_string())
        return code->get<std::string>();
  }
  return fmt::format("{:03}", status);
}

// Shared by the clean-up answers and the token source's status errors, so a 401 reads the same
// from either. A 429 without a Retry-After value carries a wait of 0, and a 504 becomes a timeout
// of 0 because the call's limit is not passed in here.
LlmError status_failure(int status, std::string_view code, std::optional<std::uint64_t> retry_after_s) {
  if (status == 401 || status == 403) return LlmError::unauthorized(std::string(kId));
  if (status == 429) {
    return LlmError::rate_limited(std::string(kId), retry_after_s ? wire::seconds_to_ms(*retry_after_s) : 0);
  }
  if (status == 504) return LlmError::timeout(0);
  return LlmError::provider(fmt::format("{} {}", status, code));
}

LlmError token_failure(const TokenError& e) {
  switch (e.kind) {
    case TokenError::Kind::SignedOut:
    case TokenError::Kind::Keychain: return LlmError::message_of(std::string(kSignIn));
    case TokenError::Kind::Status:
      return status_failure(e.status, e.code.empty() ? fmt::format("{:03}", e.status) : e.code, e.retry_after_s);
    case TokenError::Kind::Unreachable: return LlmError::network(e.text);
    case TokenError::Kind::Unexpected: break;
  }
  return LlmError::provider(e.text);
}

std::string piece_body(const CleanUpCall& call, std::string_view piece, const std::string& request_id) {
  OrderedJson body = OrderedJson::object();
  body["text"] = piece;
  body["edits"] = OrderedJson::array();
  for (const auto& e : call.edits) body["edits"].push_back(e);
  body["model"] = "current";
  body["request_id"] = request_id;
  OrderedJson client = OrderedJson::object();
  client["platform"] = "macos";
  client["app_version"] = call.app_version;
  client["transform"] = call.transform;
  body["client"] = std::move(client);
  // The replace handler turns invalid UTF-8 into the replacement character, where the default
  // handler would throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// "stop" may be absent or null, but any other non-string value fails the answer. A "limit" stop
// rejects the text even when it is not blank, because a truncated clean-up would silently lose
// part of the dictation.
LlmResult<std::string> read_answer(std::string_view body) {
  auto doc = core::json::parse(body);
  if (!doc) return std::unexpected(LlmError::provider(doc.error().message()));
  if (!doc->is_object())
    return std::unexpected(LlmError::provider(core::json::invalid_type(*doc, "struct Answer").message()));
  const auto text = doc->find("text");
  if (text == doc->end()) return std::unexpected(LlmError::provider(core::json::missing_field("text").message()));
  auto value = core::json::read_string(*text);
  if (!value) return std::unexpected(LlmError::provider(value.error().message()));
  bool limit = false;
  if (const auto stop = doc->find("stop"); stop != doc->end() && !stop->is_null()) {
    auto s = core::json::read_string(*stop);
    if (!s) return std::unexpected(LlmError::provider(s.error().message()));
    limit = *s == "limit";
  }
  if (limit || text::is_blank(*value)) return std::unexpected(LlmError::provider(std::string(kUnfinished)));
  return std::move(*value);
}

// left() rounds down to whole milliseconds, so in the last fraction of one it is already 0 while
// passed() is still false; callers that are about to start work therefore test left(). The error
// reports the full limit, not the time remaining.
class Deadline {
 public:
  Deadline(Clock::time_point start, std::uint64_t timeout_ms)
      : end_(start + std::chrono::milliseconds(timeout_ms)), timeout_ms_(timeout_ms) {}
  std::chrono::milliseconds left() const {
    const auto now = Clock::now();
    if (now >= end_) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now);
  }
  bool passed() const { return Clock::now() >= end_; }
  LlmError error() const { return LlmError::timeout(timeout_ms_); }

 private:
  Clock::time_point end_;
  std::uint64_t timeout_ms_;
};

// One piece, with the one retry a 401 earns after the session is renewed. The deadline stands for
// the call's timer: whatever ends after it has lost the race.
LlmResult<std::string> clean_piece(const CleanUpCall& call, std::string_view piece, const Deadline& deadline) {
  // Built once before the loop, so the retry after a 401 sends the same request id and text.
  const std::string body = piece_body(call, piece, core::ids::v4());
  auto token = call.tokens.access_token();
  // Checked before the token's own result, so a token failure that arrives too late is reported as
  // the timeout.
  if (deadline.passed()) return std::unexpected(deadline.error());
  if (!token) return std::unexpected(token_failure(token.error()));
  for (int attempt = 1;; ++attempt) {
    const auto left = deadline.left();
    if (left.count() == 0) return std::unexpected(deadline.error());
    net::Request request = net::Request::post(std::string(call.base) + "/v1/cleanup", body, "application/json");
    request.bearer(*token);
    // Each attempt gets only what remains: if 3,000 of 8,000 ms are gone, this request may take
    // 5,000.
    request.with_timeout(left);
    request.with_limits(net::answer_limits(net::AnswerKind::Completion));
    auto answer = call.http.send(request);
    if (deadline.passed()) return std::unexpected(deadline.error());
    if (answer) {
      if (answer->status == 204) return std::unexpected(LlmError::provider(core::json::parse("").error().message()));
      return read_answer(answer->body);
    }
    const net::HttpError& e = answer.error();
    if (e.kind == net::HttpErrorKind::Status) {
      // Only the first attempt gets here, so the loop runs at most twice; a second 401 falls
      // through to status_failure and becomes unauthorized.
      if (e.status == 401 && attempt == 1) {
        token = call.tokens.refresh();
        if (deadline.passed()) return std::unexpected(deadline.error());
        if (!token) return std::unexpected(token_failure(token.error()));
        continue;
      }
      return std::unexpected(status_failure(e.status, error_code(e.status, e.body), wire::retry_after_seconds(e.headers)));
    }
    if (e.kind == net::HttpErrorKind::Timeout) return std::unexpected(deadline.error());
    if (e.kind == net::HttpErrorKind::Decode) return std::unexpected(LlmError::provider(e.message()));
    return std::unexpected(LlmError::network(e.message()));
  }
}

}  // namespace

std::vector<std::string> cut_pieces(std::string_view text) {
  std::string_view rest = text::trim(text);
  std::vector<std::string> pieces;
  // Counts characters, not bytes. Early cuts can push a text over the limit although it is under
  // 6,000 characters: 5,000 cut at about 1,100 each time leave 1,700 after three pieces, and that
  // rest makes a fourth.
  while (text::char_count(rest) > kPieceChars) {
    const std::string_view window = wire::first_chars(rest, kPieceChars);
    const std::size_t cut = cut_of(window);
    pieces.emplace_back(text::trim(rest.substr(0, cut)));
    rest = text::trim_start(rest.substr(cut));
    // Nobody needs to know how many pieces past the limit a text would make.
    if (pieces.size() > kMaxPieces) return pieces;
  }
  // A blank text still gives one empty piece, so the result is never an empty list.
  if (!rest.empty() || pieces.empty()) pieces.emplace_back(rest);
  return pieces;
}

LlmResult<std::string> clean_up(const CleanUpCall& call) {
  const auto started = Clock::now();
  const auto pieces = cut_pieces(call.text);
  if (pieces.size() > kMaxPieces) return std::unexpected(LlmError::message_of(std::string(kTooLong)));
  const Deadline deadline(started, call.timeout_ms);
  std::vector<std::string> cleaned;
  cleaned.reserve(pieces.size());
  for (const auto& piece : pieces) {
    // Stops before a further token is asked for once the earlier pieces have used up the time.
    if (deadline.left().count() == 0) return std::unexpected(deadline.error());
    auto answer = VX_TRY(clean_piece(call, piece, deadline));
    cleaned.push_back(std::move(answer));
  }
  std::string joined = text::join_pieces_capitalised(cleaned);
  core::log::info(kTarget, "vorbellix.api: cleaned {} piece(s) in {} ms", cleaned.size(), core::ms_since(started, Clock::now()));
  return joined;
}

std::string base_from(std::optional<std::string_view> env_value) {
  if (!env_value || !text::is_valid_utf8(*env_value)) return std::string(kDefaultBase);
  std::string_view v = text::trim(*env_value);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return std::string(kDefaultBase);
  // A throwaway account holding just this address lets the settings' own check decide, so the rule
  // for acceptable addresses lives in one place.
  settings::Account address;
  address.api_base_url = std::string(v);
  auto checked = settings::account_service_base(address);
  if (!checked) return std::string(kDefaultBase);
  return *checked;
}

namespace {
// The view points into the process environment and stays valid only while the variable is not
// changed. A variable set to nothing gives an empty view, not nullopt.
std::optional<std::string_view> env_base() {
  const char* v = std::getenv(std::string(kEnvBase).c_str());
  if (!v) return std::nullopt;
  return std::string_view(v);
}
}  // namespace

std::string configured_base() { return base_from(env_base()); }

void log_configured_base() {
  const auto value = env_base();
  if (!value) return;
  const std::string base = base_from(value);
  // A blank value does not count as refused: it goes on to the info line with the built-in
  // address.
  if (base == kDefaultBase && text::trim(*value) != kDefaultBase && !text::is_blank(*value)) {
    core::log::warn(kTarget, "{} is not an https address or http on this machine; the clean-up service stays at {}",
                    kEnvBase, base);
    return;
  }
  core::log::info(kTarget, "clean-up service at {} (from {})", base, kEnvBase);
}

// Answered from constants without a request, so it needs neither a token nor a connection.
LlmResult<std::vector<ModelInfo>> HostedProvider::list_models() const {
  ModelInfo m;
  m.id = "current";
  m.display_name = std::string(kName);
  m.prompt_price_per_m = 0.0;
  m.completion_price_per_m = 0.0;
  m.supports_streaming = false;
  return std::vector<ModelInfo>{std::move(m)};
}

LlmResult<std::string> HostedProvider::complete(const CompletionRequest&) const {
  return std::unexpected(LlmError::message_of(std::string(kOnlyCleanUp)));
}

}  // namespace vorbellix::llm::vorbellix_api
