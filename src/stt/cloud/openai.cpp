/*
 * Serves several services through one engine class, with what differs between them held in an
 * OpenAiCompatConfig. transcribe() checks the size, encodes the WAV once and hands it to
 * send_once, which may run a second time with a simpler answer format. send_once and check() both
 * get their key through authorised() and map HTTP failures with status_error, so the wording and
 * kinds of errors stay the same for both. When neither the answer nor the request names a
 * language, script_guess judges it from the text.
 */
#include "stt/cloud/openai.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/try.hpp"
#include "net/multipart.hpp"
#include "stt/internal/cloud/shared.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::stt::cloud {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::stt::cloud::openai";

// Ignores case, and decides the answer format in transcribe: "whisper-large-v3-turbo" matches,
// "gpt-4o-transcribe" does not.
bool contains_whisper(std::string_view model) {
  return text::lowercase_text(model, false).find("whisper") != std::string::npos;
}

bool in_range(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

}  // namespace

OpenAiCompatConfig openai_config() {
  // Filled by position, so the values must follow the field order of OpenAiCompatConfig.
  return {configured_address(kOpenAiBase, "VX_OPENAI_BASE"), "gpt-4o-transcribe", "cloud.openai", "OpenAI",
          kMaxUploadBytes, true};
}

OpenAiCompatConfig groq_config() {
  return {configured_address(kGroqBase, "VX_GROQ_BASE"), "whisper-large-v3-turbo", "cloud.groq", "Groq",
          kMaxUploadBytes, true};
}

std::optional<SttError> status_error(std::string_view display_name, std::uint16_t status,
                                     std::optional<std::uint64_t> retry_after_s) {
  const std::string name(display_name);
  if (status >= 200 && status <= 299) return std::nullopt;
  switch (status) {
    case 400:
    case 422:
      // transcribe compares against this exact text to decide on its second attempt; a change of
      // wording here has to be made there as well.
      return SttError::provider(fmt::format("{} refused the request", name));
    case 401:
    case 403:
      return SttError::unauthorized(name);
    case 413:
      return SttError::provider(fmt::format("{} refused the upload as too large", name));
    case 429: {
      // One second is the wait when the answer gave no usable one. A given wait is turned into
      // milliseconds and held at the largest 64-bit value where the product would overflow.
      std::uint64_t ms = 1000;
      if (retry_after_s)
        ms = *retry_after_s > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                                : *retry_after_s * 1000;
      return SttError::rate_limited(name, ms);
    }
    default:
      return SttError::provider(fmt::format("{} returned HTTP {}", name, status));
  }
}

std::optional<std::uint64_t> retry_after_seconds(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  // A space, control or non-ASCII byte anywhere rules the value out, so the date form of this
  // header gives none.
  if (std::any_of(v.begin(), v.end(), [](char c) { return c < 0x21 || c > 0x7e; })) return std::nullopt;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying: n * 10 + digit fits exactly when n is at most (max - digit) / 10.
    // A number too large gives none, not a wrapped value.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Counts letters by script and asks for more than half, so an even split or a text without letters
// gives none. Japanese mixes kana with Han: three Han and two kana letters make 2 * 5 > 5 and give
// "ja", while two Han letters alone give "zh". The kana test must come before the Han test, or
// that first text, with 2 * 3 > 5, would be taken for Chinese.
std::optional<std::string> script_guess(std::string_view text) {
  std::uint64_t letters = 0, han = 0, kana = 0, hangul = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = text::decode_at(text, pos);
    pos += ch.len;
    const char32_t c = ch.cp;
    if (!text::is_letter(c)) continue;
    ++letters;
    if (in_range(c, 0x4E00, 0x9FFF) || in_range(c, 0x3400, 0x4DBF)) ++han;
    if (in_range(c, 0x3040, 0x30FF)) ++kana;
    if (in_range(c, 0xAC00, 0xD7AF) || in_range(c, 0x3130, 0x318F) || in_range(c, 0x1100, 0x11FF)) ++hangul;
  }
  if (2 * hangul > letters) return "ko";
  if (kana > 0 && 2 * (han + kana) > letters) return "ja";
  if (2 * han > letters) return "zh";
  return std::nullopt;
}

OpenAiCompatEngine::OpenAiCompatEngine(account::RuntimeSource keys, OpenAiCompatConfig config, std::string address_override,
                                       std::chrono::milliseconds check_timeout, net::AnswerLimits limits)
    : keys_(std::move(keys)), config_(std::move(config)), check_timeout_(check_timeout), limits_(limits) {
  // Trailing slashes are cut after the override is applied, because it may bring its own and the
  // request paths begin with one.
  config_.base_url = service_address(config_.base_url, address_override);
  while (config_.base_url.ends_with('/')) config_.base_url.pop_back();
}

EngineCapabilities OpenAiCompatEngine::capabilities() const {
  EngineCapabilities c;
  c.runs_locally = false;
  c.accepts_language = true;
  c.accepts_vocabulary = true;
  c.supports_translation = true;
  c.reports_confidence = false;
  c.requires_api_key = config_.requires_api_key;
  return c;
}

// Returns the request unchanged for a service that needs no key. check() treats an empty key as
// missing, whereas send_once passes false and sends it, leaving the verdict to the service.
std::expected<net::Request, SttError> OpenAiCompatEngine::authorised(net::Request request,
                                                                     bool empty_key_is_missing) const {
  if (!config_.requires_api_key) return request;
  auto key = request_key(keys_, config_.id);
  if (!key || (empty_key_is_missing && key->empty())) return std::unexpected(SttError::missing_key(config_.display_name));
  request.secret_header("Authorization", "Bearer " + *key);
  return request;
}

// Lists the models to test the address and key without uploading audio. It has its own timeout and
// answer limits, and passes no retry time, so a 429 reports the default of one second.
std::expected<void, SttError> OpenAiCompatEngine::check() {
  auto request = VX_TRY(authorised(net::Request::get(config_.base_url + "/models"), true));
  request.with_timeout(check_timeout_);
  request.with_limits(net::answer_limits(net::AnswerKind::ModelList));
  auto answer = client_.send(request);
  if (answer) return {};
  if (answer.error().kind != net::HttpErrorKind::Status) return std::unexpected(network_error(answer.error()));
  if (auto e = status_error(config_.display_name, static_cast<std::uint16_t>(answer.error().status), std::nullopt))
    return std::unexpected(*e);
  return {};
}

// Makes one attempt and leaves elapsed_ms to transcribe. The WAV comes by const reference because
// the same bytes may be needed for a second attempt.
std::expected<Transcript, SttError> OpenAiCompatEngine::send_once(const std::string& wav,
                                                                  const TranscribeOptions& options,
                                                                  std::string_view format) const {
  net::Multipart form;
  form.text("model", config_.model);
  form.text("response_format", std::string(format));
  form.file("file", "audio.wav", "audio/wav", wav);
  // A translation request leaves the spoken language out, since the result is English either way.
  if (!options.translate && options.language) form.text("language", *options.language);
  if (!options.vocabulary.empty()) form.text("prompt", fmt::format("{}", fmt::join(options.vocabulary, ", ")));
  const char* path = options.translate ? "/audio/translations" : "/audio/transcriptions";
  auto request = VX_TRY(authorised(form.request(config_.base_url + path), false));

  auto answer = client_.send(bounded(request, limits_, options));
  if (!answer) {
    const auto& err = answer.error();
    if (err.kind != net::HttpErrorKind::Status) return std::unexpected(network_error(err));
    const auto retry = retry_after_seconds(net::find_header(err.headers, "retry-after"));
    if (auto e = status_error(config_.display_name, static_cast<std::uint16_t>(err.status), retry))
      return std::unexpected(*e);
    // Reached when status_error finds no fault in the status although the send failed; the answer
    // must still not pass as a transcript.
    return std::unexpected(unreadable(err.message()));
  }
  auto parsed = VX_TRY(read_text_answer(answer->body, "language"));

  Transcript t;
  t.text = trimmed(parsed.text);
  if (options.translate) {
    t.language = "en";
  } else {
    t.language = reported_or_requested(parsed.language, options.language);
    if (!t.language) t.language = script_guess(t.text);
  }
  t.provider = config_.id;
  t.model = config_.model;
  return t;
}

std::expected<Transcript, SttError> OpenAiCompatEngine::transcribe(AudioClip clip, const TranscribeOptions& options) {
  // A WAV header of 44 bytes plus two bytes per sample gives the size without encoding, so an
  // oversized clip is refused early.
  const std::uint64_t wav_size = 44 + 2 * static_cast<std::uint64_t>(clip.samples.size());
  if (config_.max_upload_bytes < wav_size) {
    // Works out the longest clip in whole seconds for the error: at 16,000 samples per second,
    // (26,214,400 - 44) / 32,000 gives 819. A rate of zero counts as one to avoid dividing by
    // zero, and a limit below the header size leaves no room.
    const std::uint64_t room = config_.max_upload_bytes >= 44 ? config_.max_upload_bytes - 44 : 0;
    const std::uint64_t per_second = 2 * static_cast<std::uint64_t>(std::max<std::uint32_t>(clip.sample_rate, 1));
    const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(room / per_second, UINT32_MAX - 1));
    return std::unexpected(audio_too_long(clip.duration_ms, limit));
  }
  auto wav = VX_TRY(wav_of(clip));
  clip.samples = {};
  // Started after encoding and before the first attempt, so the elapsed time covers both attempts
  // if there are two.
  const auto start = std::chrono::steady_clock::now();

  const bool verbose = contains_whisper(config_.model);
  auto result = send_once(wav, options, verbose ? "verbose_json" : "json");
  // Only the refusal that status_error gives for 400 and 422 leads to a second attempt with plain
  // json. Other failures, such as a bad key or a rate limit, are returned as they are.
  if (!result && verbose && result.error().kind == SttError::Kind::Provider &&
      result.error().text == config_.display_name + " refused the request") {
    core::log::info(kTarget, "{} has no verbose_json; asking for json", config_.display_name);
    result = send_once(wav, options, "json");
  }
  if (!result) return result;
  result->elapsed_ms = elapsed_ms_since(start);
  return result;
}

}  // namespace vorbellix::stt::cloud
