/*
 * Holds the steps the cloud engines share around a request: settling the address, fetching the
 * key, encoding the WAV, limiting the request, and reading the answer. An engine resolves its
 * address once with configured_address and then service_address; for each recording,
 * prepare_upload or wav_of supplies the body and bounded() completes the request. Answers pass
 * through parse_answer and the text readers, which turn each fault into the provider error built
 * by unreadable(). Language names and codes in an answer are brought to one short code by way of
 * the tables below.
 */
#include "stt/internal/cloud/shared.hpp"

#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/try.hpp"
#include "llm/keys.hpp"
#include "settings/account.hpp"
#include "audio/wav.hpp"
#include "text/case.hpp"
#include "text/white_space.hpp"

namespace vorbellix::stt::cloud {

namespace {

struct LanguageRow {
  // The form handed out as the result, whichever spelling matched. Not always two letters: "haw"
  // and "yue" stand for themselves.
  std::string_view code;
  // Must be lower case, since the comparison is exact and the candidate arrives lowered.
  std::string_view name;
  std::initializer_list<std::string_view> further;
};

// Code, English name and further accepted ISO 639-2/639-3 codes, searched row by row.
const LanguageRow kLanguages[] = {
    {"en", "english", {"eng"}},
    {"zh", "chinese", {"zho", "chi", "cmn"}},
    {"de", "german", {"deu", "ger", "gsw"}},
    {"es", "spanish", {"spa"}},
    {"ru", "russian", {"rus"}},
    {"ko", "korean", {"kor"}},
    {"fr", "french", {"fra", "fre"}},
    {"ja", "japanese", {"jpn"}},
    {"pt", "portuguese", {"por"}},
    {"tr", "turkish", {"tur"}},
    {"pl", "polish", {"pol"}},
    {"ca", "catalan", {"cat"}},
    {"nl", "dutch", {"nld", "dut"}},
    {"ar", "arabic", {"ara", "arb"}},
    {"sv", "swedish", {"swe"}},
    {"it", "italian", {"ita"}},
    {"id", "indonesian", {"ind"}},
    {"hi", "hindi", {"hin"}},
    {"fi", "finnish", {"fin"}},
    {"vi", "vietnamese", {"vie"}},
    {"he", "hebrew", {"heb"}},
    {"uk", "ukrainian", {"ukr"}},
    {"el", "greek", {"ell", "gre"}},
    {"ms", "malay", {"msa", "may", "zsm"}},
    {"cs", "czech", {"ces", "cze"}},
    {"ro", "romanian", {"ron", "rum"}},
    {"da", "danish", {"dan"}},
    {"hu", "hungarian", {"hun"}},
    {"ta", "tamil", {"tam"}},
    {"no", "norwegian", {"nor", "nob"}},
    {"th", "thai", {"tha"}},
    {"ur", "urdu", {"urd"}},
    {"hr", "croatian", {"hrv"}},
    {"bg", "bulgarian", {"bul"}},
    {"lt", "lithuanian", {"lit"}},
    {"la", "latin", {"lat"}},
    {"mi", "maori", {"mri", "mao"}},
    {"ml", "malayalam", {"mal"}},
    {"cy", "welsh", {"cym", "wel"}},
    {"sk", "slovak", {"slk", "slo"}},
    {"te", "telugu", {"tel"}},
    {"fa", "persian", {"fas", "per", "pes"}},
    {"lv", "latvian", {"lav", "lvs"}},
    {"bn", "bengali", {"ben"}},
    {"sr", "serbian", {"srp"}},
    {"az", "azerbaijani", {"aze", "azj"}},
    {"sl", "slovenian", {"slv"}},
    {"kn", "kannada", {"kan"}},
    {"et", "estonian", {"est", "ekk"}},
    {"mk", "macedonian", {"mkd", "mac"}},
    {"br", "breton", {"bre"}},
    {"eu", "basque", {"eus", "baq"}},
    {"is", "icelandic", {"isl", "ice"}},
    {"hy", "armenian", {"hye", "arm"}},
    {"ne", "nepali", {"nep", "npi"}},
    {"mn", "mongolian", {"mon", "khk"}},
    {"bs", "bosnian", {"bos"}},
    {"kk", "kazakh", {"kaz"}},
    {"sq", "albanian", {"sqi", "alb", "als"}},
    {"sw", "swahili", {"swa", "swh"}},
    {"gl", "galician", {"glg"}},
    {"mr", "marathi", {"mar"}},
    {"pa", "punjabi", {"pan"}},
    {"si", "sinhala", {"sin"}},
    {"km", "khmer", {"khm"}},
    {"sn", "shona", {"sna"}},
    {"yo", "yoruba", {"yor"}},
    {"so", "somali", {"som"}},
    {"af", "afrikaans", {"afr"}},
    {"oc", "occitan", {"oci"}},
    {"ka", "georgian", {"kat", "geo"}},
    {"be", "belarusian", {"bel"}},
    {"tg", "tajik", {"tgk"}},
    {"sd", "sindhi", {"snd"}},
    {"gu", "gujarati", {"guj"}},
    {"am", "amharic", {"amh"}},
    {"yi", "yiddish", {"yid"}},
    {"lo", "lao", {"lao"}},
    {"uz", "uzbek", {"uzb", "uzn"}},
    {"fo", "faroese", {"fao"}},
    {"ht", "haitian creole", {"hat"}},
    {"ps", "pashto", {"pus", "pbt"}},
    {"tk", "turkmen", {"tuk"}},
    {"nn", "nynorsk", {"nno"}},
    {"mt", "maltese", {"mlt"}},
    {"sa", "sanskrit", {"san"}},
    {"lb", "luxembourgish", {"ltz"}},
    {"my", "burmese", {"mya", "bur"}},
    {"bo", "tibetan", {"bod", "tib"}},
    {"tl", "tagalog", {"tgl", "fil"}},
    {"mg", "malagasy", {"mlg", "plt"}},
    {"as", "assamese", {"asm"}},
    {"tt", "tatar", {"tat"}},
    {"haw", "hawaiian", {"haw"}},
    {"ln", "lingala", {"lin"}},
    {"ha", "hausa", {"hau"}},
    {"ba", "bashkir", {"bak"}},
    {"jw", "javanese", {"jav"}},
    {"su", "sundanese", {"sun"}},
    {"yue", "cantonese", {"yue"}},
};

// One more accepted spelling for a language of the main table. The code is returned without
// another lookup, so it must already be a `code` of that table: "jv" maps to "jw", the form used
// there.
struct ExtraName {
  std::string_view name;
  std::string_view code;
};

const ExtraName kExtraNames[] = {
    {"jv", "jw"},           {"iw", "he"},          {"in", "id"},        {"nb", "no"},       {"pushto", "ps"},
    {"māori", "mi"},        {"burmese", "my"},     {"myanmar", "my"},   {"flemish", "nl"},  {"haitian", "ht"},
    {"panjabi", "pa"},      {"moldovan", "ro"},    {"mandarin", "zh"},  {"filipino", "tl"}, {"valencian", "ca"},
    {"moldavian", "ro"},    {"sinhalese", "si"},   {"castilian", "es"}, {"letzeburgesch", "lb"},
};

// Tries the main table before the extra names and returns the first match, so a spelling must not
// be listed under two languages. "german", "deu" and "ger" all give "de". The returned view points
// at a string literal and stays valid.
std::optional<std::string_view> lookup_language(std::string_view candidate) {
  for (const auto& row : kLanguages) {
    if (row.code == candidate || row.name == candidate) return row.code;
    for (auto f : row.further)
      if (f == candidate) return row.code;
  }
  for (const auto& extra : kExtraNames)
    if (extra.name == candidate) return extra.code;
  return std::nullopt;
}

// Decides whether an override address stays on this machine. For "localhost:8080/v1" after the
// scheme, the authority is "localhost:8080", the host "localhost" and the rest ":8080", so it is
// accepted. The scheme and host are compared exactly, so an upper-case spelling is refused.
bool is_loopback_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // Text before an "@" is user information, not the host: "localhost:1@other" would look local
    // to the split below while the request went to "other".
    if (authority.find('@') != std::string_view::npos) return false;
    // An IPv6 host contains colons itself, so it is matched with its brackets before the split at
    // the first colon.
    if (authority.starts_with("[::1]")) {
      authority.remove_prefix(5);
    } else {
      const auto colon = authority.find(':');
      const std::string_view host = authority.substr(0, colon);
      if (host != "127.0.0.1" && host != "localhost") return false;
      authority.remove_prefix(host.size());
    }
    // Nothing but a port may follow the host; "[::1]x" fails here.
    return authority.empty() || authority.front() == ':';
  }
  return false;
}

}  // namespace

// Trims and lowers the reported value, then tries it whole before its base part, so a name of
// several words such as "haitian creole" is matched before anything is cut off. "German" becomes
// "de". A missing, blank or unknown value gives none.
std::optional<std::string> normalize_language(const std::optional<std::string>& reported) {
  if (!reported) return std::nullopt;
  const std::string lowered = text::lowercase_text(text::trim(*reported), false);
  if (lowered.empty()) return std::nullopt;
  const std::string_view whole = lowered;
  for (std::string_view candidate : {whole, text::base_language(whole)})
    if (auto code = lookup_language(candidate)) return std::string(*code);
  return std::nullopt;
}

// Whatever the reason for having no key, the result is none. An empty key is passed on as an empty
// string, and each caller decides whether that counts as missing.
std::optional<std::string> request_key(const account::RuntimeSource& keys, std::string_view provider_id) {
  auto key = llm::api_key_for(keys, provider_id);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// Stricter than prepare_upload, which lets an empty key through: here it is reported as missing
// too. Nothing is sent.
std::expected<void, SttError> check_key(const account::RuntimeSource& keys, std::string_view provider_id,
                                        std::string_view display_name) {
  auto key = request_key(keys, provider_id);
  if (!key || key->empty()) return std::unexpected(SttError::missing_key(std::string(display_name)));
  return {};
}

// An override that is not a loopback address is dropped without an error, and the built-in address
// is used.
std::string service_address(std::string_view builtin, std::string_view override_url) {
  if (!override_url.empty() && is_loopback_url(override_url)) return std::string(override_url);
  return std::string(builtin);
}

// Swaps the scheme and host for the configured root and keeps the built-in path, so a Groq base
// moved to another root still ends in "/openai/v1". The root is joined as it stands, with no slash
// added or removed.
std::string configured_address(std::string_view builtin, std::string_view env) {
  const auto root = settings::service_root_from_env(env);
  if (!root) return std::string(builtin);
  const auto host = builtin.find("://");
  // The search starts behind "://" so that the slashes of the scheme are not taken for the start
  // of the path.
  const auto path = host == std::string_view::npos ? std::string_view::npos : builtin.find('/', host + 3);
  return *root + std::string(path == std::string_view::npos ? std::string_view() : builtin.substr(path));
}

SttError network_error(const net::HttpError& error) {
  // An answer over the size limit shows that the service was reached, so it counts as a provider
  // error and not as a network failure.
  if (error.kind == net::HttpErrorKind::TooLarge) return unreadable(error.message());
  return SttError::network(error.message());
}

// Changes the caller's request in place and returns the same object, so that it can be passed
// straight to send(). The cancel check is attached only when the options carry one.
net::Request& bounded(net::Request& request, const net::AnswerLimits& limits, const TranscribeOptions& options) {
  request.with_limits(limits);
  if (options.cancelled) request.with_cancel_when(options.cancelled);
  return request;
}

SttError answer_status_error(std::string_view display_name, int status) {
  if (status == 401 || status == 403) return SttError::unauthorized(std::string(display_name));
  // No retry header reaches this function, so the wait is a fixed second.
  if (status == 429) return SttError::rate_limited(std::string(display_name), 1000);
  return SttError::provider(fmt::format("{} returned HTTP {}", display_name, status));
}

SttError unreadable(std::string_view detail) {
  return SttError::provider(fmt::format("unreadable response: {}", detail));
}

std::expected<std::string, SttError> wav_of(const AudioClip& clip) {
  auto wav = audio::wav_bytes(clip.samples, clip.sample_rate);
  if (!wav) return std::unexpected(SttError::provider(wav.error().message()));
  return std::string(wav->begin(), wav->end());
}

// A body that cannot be parsed becomes a provider error. The span is only a view, so the caller's
// key list must last for the call.
std::expected<core::json::Json, SttError> parse_answer(std::string_view body,
                                                       std::span<const std::string_view> unique_keys) {
  auto doc = core::json::parse_unique(body, unique_keys);
  if (!doc) return std::unexpected(unreadable(doc.error().message()));
  return std::move(*doc);
}

// Reads a flat answer with its text at the top level. "text" must be there, while the language may
// be missing or null; its key differs by service, "language" or "language_code".
std::expected<TextAnswer, SttError> read_text_answer(std::string_view body, std::string_view language_key) {
  const std::array<std::string_view, 2> keys{"text", language_key};
  auto doc = VX_TRY(parse_answer(body, keys));
  auto text = VX_TRY(required_text(doc, "text"));
  auto language = VX_TRY(optional_text(doc, language_key));
  return TextAnswer{std::move(text), std::move(language)};
}

// An empty string is a valid value here; silence in a recording is not an error. A missing key, or
// a value read_string refuses, is.
std::expected<std::string, SttError> required_text(const core::json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(unreadable(core::json::invalid_type(object, "a map").message()));
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(unreadable(core::json::missing_field(key).message()));
  auto text = core::json::read_string(*it);
  if (!text) return std::unexpected(unreadable(text.error().message()));
  return std::move(*text);
}

std::expected<std::optional<std::string>, SttError> optional_text(const core::json::Json& object,
                                                                  std::string_view key) {
  if (!object.is_object()) return std::unexpected(unreadable(core::json::invalid_type(object, "a map").message()));
  const auto it = object.find(key);
  // A null counts as absent, but a present value that cannot be read as a string still fails the
  // whole answer.
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  auto text = core::json::read_string(*it);
  if (!text) return std::unexpected(unreadable(text.error().message()));
  return std::optional<std::string>(std::move(*text));
}

// The cheap refusals come first, so a translation request or a missing key costs no encoding. On
// success clip.samples is emptied and the audio lives on in Upload, while on an early error the
// clip is left untouched.
std::expected<Upload, SttError> prepare_upload(const account::RuntimeSource& keys, std::string_view provider_id,
                                               std::string_view display_name, AudioClip& clip,
                                               const TranscribeOptions& options) {
  if (options.translate) return std::unexpected(cannot_translate(display_name));
  auto key = request_key(keys, provider_id);
  if (!key) return std::unexpected(SttError::missing_key(std::string(display_name)));
  auto wav = VX_TRY(wav_of(clip));
  clip.samples = {};
  // The clock starts once the WAV is ready, so elapsed_ms leaves out the encoding.
  return Upload{std::move(*key), std::move(wav), std::chrono::steady_clock::now()};
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

// A reported language wins only if normalize_language knows it. Otherwise the requested one is
// returned exactly as given: an unknown report with "en-GB" requested yields "en-GB", not "en".
std::optional<std::string> reported_or_requested(const std::optional<std::string>& reported,
                                                 const std::optional<std::string>& requested) {
  if (auto code = normalize_language(reported)) return code;
  return requested;
}

}  // namespace vorbellix::stt::cloud
