/*
 * Turns JSON rows into sync records and fixes the text form of JSON values. Two tables drive it:
 * one pairs record kinds with their names, the other gives the row kinds their key column and the
 * columns that travel. row_record parses a row, picks the listed columns, normalises the key and
 * fills an Envelope, while filter_row_data applies the same column list to data that is already
 * parsed. The parser limits nesting, and the writer works recursively with sorted keys and no
 * spaces. The tables are constant, and no state is kept between calls.
 */
#include "vorbellix_sync/records.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "vorbellix_sync/ids.hpp"

namespace vorbellix_sync {

namespace {

struct KindName {
  RecordKind kind;
  std::string_view name;
};

// The one source for both directions, kind_name and parse_record_kind. The size is written out, so
// raising it without adding a row would leave an entry with an empty name, which parse_record_kind
// would then accept for empty text.
constexpr std::array<KindName, 18> kKinds{{
    {RecordKind::Pref, "pref"},
    {RecordKind::Mode, "mode"},
    {RecordKind::ModePlatform, "mode_platform"},
    {RecordKind::Snippet, "snippet"},
    {RecordKind::SnippetPlatform, "snippet_platform"},
    {RecordKind::Transform, "transform"},
    {RecordKind::TransformPlatform, "transform_platform"},
    {RecordKind::Term, "term"},
    {RecordKind::Replacement, "replacement"},
    {RecordKind::Dictation, "dictation"},
    {RecordKind::Note, "note"},
    {RecordKind::Meeting, "meeting"},
    {RecordKind::MeetingNotes, "meeting_notes"},
    {RecordKind::MeetingSummary, "meeting_summary"},
    {RecordKind::MeetingTranscript, "meeting_transcript"},
    {RecordKind::Todo, "todo"},
    {RecordKind::Chat, "chat"},
    {RecordKind::Project, "project"},
}};

// The id is absent because it is the key column, which row_record adds on its own. A column that
// is not listed here does not reach the record, and a listed one must be present in the row.
constexpr std::string_view kDictationColumns[] = {
    "created_at",   "mode_id",   "app_bundle_id",   "language", "raw_text",    "polished_text",
    "stt_provider", "stt_model", "llm_provider",    "llm_model", "latency_ms_json", "cost_usd",
    "injected_ok",  "edited_text", "corrections"};
constexpr std::string_view kNoteColumns[] = {"created_at", "updated_at", "day", "body"};
constexpr std::string_view kMeetingColumns[] = {"title",    "started_at",    "ended_at",   "status",
                                                "detail",   "platform",      "attendees",  "import_source",
                                                "project_id", "summary_template"};
constexpr std::string_view kMeetingNotesColumns[] = {"meeting_id", "notes"};
constexpr std::string_view kMeetingSummaryColumns[] = {"meeting_id", "summary", "summary_stale"};
constexpr std::string_view kMeetingTranscriptColumns[] = {"meeting_id", "segments"};
constexpr std::string_view kTodoColumns[] = {"meeting_id", "title", "owner", "done", "sort", "reminder_external_id"};
constexpr std::string_view kChatColumns[] = {"meeting_id", "project_id", "role", "content", "created_at"};
constexpr std::string_view kProjectColumns[] = {"name", "description", "archived_at", "created_at", "updated_at"};

const std::array<RowKind, 9> kRowKinds{{
    {RecordKind::Dictation, "id", kDictationColumns},
    {RecordKind::Note, "id", kNoteColumns},
    {RecordKind::Meeting, "id", kMeetingColumns},
    {RecordKind::MeetingNotes, "meeting_id", kMeetingNotesColumns},
    {RecordKind::MeetingSummary, "meeting_id", kMeetingSummaryColumns},
    {RecordKind::MeetingTranscript, "meeting_id", kMeetingTranscriptColumns},
    {RecordKind::Todo, "id", kTodoColumns},
    {RecordKind::Chat, "id", kChatColumns},
    {RecordKind::Project, "id", kProjectColumns},
}};

void write_string(std::string& out, const std::string& s) {
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall under the 0x20 test
  // below; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// The shortest digits that read back as `d`, laid out as a JSON writer of the Ryu family does:
// plain decimals for moderate exponents, "de<n>" / "d.ddde<n>" otherwise.
void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Whole numbers below 2^53 in size lose their fraction part, so 3.0 becomes 3, the same text as
  // the integer 3, and -0.0 becomes 0.
  if (std::fabs(d) < 9007199254740992.0 && d == std::trunc(d)) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
    out.append(buf, r.ptr);
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // place of the decimal point, counted from the first digit
  if (negative) out.push_back('-');
  // Reached only by whole numbers from 2^53 up to below 10^16 in size, since smaller ones returned
  // above: 9007199254740994 has 16 digits and kk 16 and gets .0 appended, while 1e16 has kk 17 and
  // is written 1e16.
  if (kk >= length && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00125 gives the digits 125 and kk -2, so two zeros follow the point. The lowest kk here is
    // -4, as for 0.00001; 0.000001 has kk -5 and is written 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out.push_back('.');
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void write_value(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: write_double(out, v.get<double>()); break;
    case nlohmann::json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps members in std::map order, which compares the keys' bytes.
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, it.key());
        out.push_back(':');
        write_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
    default: out += "null"; break;
  }
}

// A nesting of 128 passes and 129 is refused. The check runs before the parser, so write_value
// recurses no deeper than that on a value from parse_json_object.
constexpr int kMaxJsonDepth = 128;

// One pass over the text, counting brackets outside strings: whether any point nests deeper than
// `limit`. Text that is not JSON is left to the parser to refuse.
bool nesting_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string;
      // after a trailing backslash the loop simply ends.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

std::string_view kind_name(RecordKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return {};
}

Result<RecordKind> parse_record_kind(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return k.kind;
  return std::unexpected(SyncError{SyncError::Kind::NoSuchKind, std::string(name)});
}

std::string_view scope_name(Scope scope) {
  switch (scope) {
    case Scope::Global: return "global";
    case Scope::Macos: return "macos";
    case Scope::Ios: return "ios";
  }
  return {};
}

// Only the nine row kinds have an entry; for others such as Term the error text reads: term is not
// a row kind.
Result<RowKind> row_kind_columns(RecordKind kind) {
  for (const auto& r : kRowKinds)
    if (r.kind == kind) return r;
  return std::unexpected(
      SyncError{SyncError::Kind::InvalidRecord, std::string(kind_name(kind)) + " is not a row kind"});
}

Result<nlohmann::json> parse_json_object(std::string_view text) {
  if (nesting_deeper_than(text, kMaxJsonDepth))
    return fail(SyncError::Kind::InvalidJson, "nesting deeper than " + std::to_string(kMaxJsonDepth));
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <reason>"
    if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    // The exception counts bytes from 1, so one is taken off to get an offset; the test for 0
    // keeps the unsigned subtraction from wrapping.
    const auto [line, column] = line_column(text, e.byte == 0 ? 0 : e.byte - 1);
    return std::unexpected(SyncError{SyncError::Kind::InvalidJson,
                                     what + " at line " + std::to_string(line) + " column " + std::to_string(column)});
  } catch (const nlohmann::json::exception& e) {
    // Must follow the narrower parse_error handler, and takes what else the parser throws, such as
    // a number too large for a double.
    return std::unexpected(SyncError{SyncError::Kind::InvalidJson, e.what()});
  }
  if (!v.is_object()) return std::unexpected(SyncError{SyncError::Kind::InvalidJson, "not a JSON object"});
  return v;
}

std::string write_canonical_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

Result<Envelope> row_record(RecordKind kind, std::string_view row_json) {
  const auto row_kind = VXS_TRY(row_kind_columns(kind));
  const auto row = VXS_TRY(parse_json_object(row_json));
  const std::string name(kind_name(kind));
  nlohmann::json data = nlohmann::json::object();
  for (std::string_view column : row_kind.columns) {
    auto it = row.find(std::string(column));
    // Only a missing column is an error; one that is present with a null value is copied as null.
    if (it == row.end()) {
      return std::unexpected(SyncError{SyncError::Kind::MissingField, name + "." + std::string(column)});
    }
    data[std::string(column)] = *it;
  }
  const std::string key_column(row_kind.key_column);
  auto id = row.find(key_column);
  if (id == row.end() || !id->is_string()) {
    return std::unexpected(SyncError{SyncError::Kind::MissingField, name + "." + key_column});
  }
  auto normalized = VXS_TRY(normalize_id(id->get_ref<const std::string&>()));
  // For the kinds keyed by meeting_id this overwrites the value copied in the loop. The same
  // normalised text goes into the data and into the key, so the two cannot disagree; a note's key
  // is note: followed by its id.
  data[key_column] = normalized;
  Envelope env;
  env.key = name + ":" + normalized;
  env.kind = kind;
  env.scope = Scope::Global;
  env.data = canonical_json(data);
  return env;
}

}  // namespace vorbellix_sync

namespace vorbellix_sync {

// A lenient counterpart of row_record: unlisted fields are dropped, missing ones are left out
// without an error, and the id is not normalised. A kind without columns still fails, but data
// that is not an object gives an empty object.
Result<nlohmann::json> filter_row_data(RecordKind kind, const nlohmann::json& data) {
  auto row_kind = VXS_TRY(row_kind_columns(kind));
  nlohmann::json out = nlohmann::json::object();
  if (!data.is_object()) return out;
  // The column lists leave out id, so without this line it would be lost.
  if (auto it = data.find("id"); it != data.end()) out["id"] = *it;
  for (std::string_view column : row_kind.columns) {
    if (auto it = data.find(std::string(column)); it != data.end()) out[std::string(column)] = *it;
  }
  return out;
}

}  // namespace vorbellix_sync
