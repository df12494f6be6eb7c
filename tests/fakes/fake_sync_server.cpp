/*
 * Plays the sync service in memory on top of FakeServer, so a client can push, pull and manage its
 * key set against real HTTP. The constructor sends the service's routes to answer, which checks
 * the token, then uses up a scripted reply if one is queued, and otherwise runs the matching
 * handler on the stored state. Tests prepare and inspect that state through the other methods. The
 * mutex m_ guards it, and answer holds it for the whole request, so the helpers it calls must not
 * lock again.
 */
#include "fakes/fake_sync_server.hpp"

#include <algorithm>
#include <charconv>

#include "core/rfc3339.hpp"

namespace vorbellix::testing {

namespace {

using Json = nlohmann::json;

std::optional<std::uint64_t> number_param(const RecordedRequest& r, std::string_view name) {
  auto v = r.param(name);
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  // Rejects anything but a complete number: "12x" stops before the end, while "-1", an empty value
  // and one too large for 64 bits set ec. Callers cannot tell these from a missing parameter and
  // answer 400 for both.
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

// The record members the service requires of a pushed record, with their JSON types.
bool well_formed(const Json& r) {
  if (!r.is_object()) return false;
  for (const char* s : {"record_id", "kind", "hlc", "nonce", "ciphertext"})
    if (!r.contains(s) || !r[s].is_string()) return false;
  return r.contains("deleted") && r["deleted"].is_boolean() && r.contains("key_version") &&
         r["key_version"].is_number_unsigned();
}

}  // namespace

FakeReply sync_error_reply(int status, std::string code, std::string message, Json details) {
  Json err{{"code", std::move(code)}, {"message", std::move(message)}};
  if (!details.is_null()) err["details"] = std::move(details);
  return FakeReply::json(Json{{"error", std::move(err)}}, status);
}

FakeSyncServer::FakeSyncServer() {
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/sync/push"}, {"GET", "/sync/pull"}, {"GET", "/sync/manifest"}, {"GET", "/sync/status"},
      {"GET", "/sync/keys"},  {"PUT", "/sync/keys"}, {"DELETE", "/sync"},
  };
  for (const auto& [method, path] : routes) {
    const std::string route = std::string(method) + " " + path;
    // The responder keeps this, so the object must stay at its address while server_ runs. route
    // is captured by value because it ends with the loop pass.
    server_.on(method, path, [this, route](const RecordedRequest& r) { return answer(route, r); });
  }
}

std::string FakeSyncServer::token() const {
  std::lock_guard<std::mutex> l(m_);
  return token_;
}
void FakeSyncServer::set_token(std::string token) {
  std::lock_guard<std::mutex> l(m_);
  token_ = std::move(token);
}

void FakeSyncServer::script(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard<std::mutex> l(m_);
  // The key must have the same "METHOD /path" form as the constructor's routes, or answer will not
  // find it. Replies leave the queue in order, one per request, and normal handling resumes when
  // it is empty.
  scripted_[method + " " + path].push_back(std::move(reply));
}

void FakeSyncServer::fail_next(const std::string& method, const std::string& path, int status, int times,
                               Json details, std::string reason) {
  if (!reason.empty()) {
    // A reason needs an object to live in, so details of another type, null included, are
    // replaced.
    if (!details.is_object()) details = Json::object();
    details["reason"] = reason;
  }
  // script() locks m_ for each reply, so this function must not hold it. Status 503 with times 2
  // queues two replies with the code "e503".
  for (int i = 0; i < times; ++i)
    script(method, path, sync_error_reply(status, "e" + std::to_string(status), "scripted failure", details));
}

// Stores a record as if a device had pushed it, but without push's checks: it replaces a record of
// the same id whatever its hlc. The caller must supply hlc, kind and deleted, which push and
// manifest read later.
std::uint64_t FakeSyncServer::add_record(Json record, std::string device_id) {
  std::lock_guard<std::mutex> l(m_);
  const std::uint64_t seq = next_seq_++;
  record["seq"] = seq;
  record["device_id"] = std::move(device_id);
  record["size"] = record.value("ciphertext", std::string()).size();
  // The id is copied out before record is moved away below.
  const std::string id = record.at("record_id").get<std::string>();
  records_[id] = std::move(record);
  return seq;
}

void FakeSyncServer::purge_before(std::uint64_t seq) {
  std::lock_guard<std::mutex> l(m_);
  // Remembered so that pull can refuse cursors that may have missed a removed record. The record
  // numbered seq itself stays.
  purged_before_ = seq;
  std::erase_if(records_, [&](const auto& kv) { return kv.second.at("seq").template get<std::uint64_t>() < seq; });
}

std::vector<Json> FakeSyncServer::records() const {
  std::lock_guard<std::mutex> l(m_);
  std::vector<Json> out;
  for (const auto& [id, r] : records_) out.push_back(r);
  // Sorted by seq, this is the order of the last write: a record pushed again moves to the end.
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return a["seq"] < b["seq"]; });
  return out;
}

std::optional<Json> FakeSyncServer::record(const std::string& record_id) const {
  std::lock_guard<std::mutex> l(m_);
  auto it = records_.find(record_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void FakeSyncServer::set_key_set(Json key_set) {
  std::lock_guard<std::mutex> l(m_);
  key_set_ = std::move(key_set);
  // Having keys means sync is on, just as after a PUT of /sync/keys.
  enabled_ = true;
}
std::optional<Json> FakeSyncServer::key_set() const {
  std::lock_guard<std::mutex> l(m_);
  return key_set_;
}
// Leaves records and key set alone: push and pull answer 404 while off, but GET /sync/keys still
// returns the set.
void FakeSyncServer::set_enabled(bool enabled) {
  std::lock_guard<std::mutex> l(m_);
  enabled_ = enabled;
}
void FakeSyncServer::set_max_push_bytes(std::uint64_t bytes) {
  std::lock_guard<std::mutex> l(m_);
  max_push_bytes_ = bytes;
}
// Changes only the limit reported in usage; push does not hold records against it.
void FakeSyncServer::set_bytes_limit(std::optional<std::uint64_t> bytes) {
  std::lock_guard<std::mutex> l(m_);
  bytes_limit_ = bytes;
}
// The reported time is the sum and stands still until the next call: 5000 and -2000 give 3000 ms.
void FakeSyncServer::set_clock(std::int64_t now_ms, std::int64_t offset_ms) {
  std::lock_guard<std::mutex> l(m_);
  now_ms_ = now_ms;
  offset_ms_ = offset_ms;
}
void FakeSyncServer::refuse(const std::string& record_id, std::string reason) {
  std::lock_guard<std::mutex> l(m_);
  refused_[record_id] = std::move(reason);
}

// Takes no lock, since status and pull call it while answer holds m_. It is the highest number
// handed out, even if that record has been purged since.
std::uint64_t FakeSyncServer::last_seq() const { return next_seq_ - 1; }

Json FakeSyncServer::usage() const {
  std::uint64_t bytes = 0;
  for (const auto& [id, r] : records_) bytes += r.value("size", std::uint64_t{0});
  Json u{{"bytes_used", bytes}, {"record_count", records_.size()}};
  u["bytes_limit"] = bytes_limit_ ? Json(*bytes_limit_) : Json(nullptr);
  return u;
}

std::string FakeSyncServer::server_time() const {
  using namespace std::chrono;
  const core::rfc3339::Instant t{duration_cast<nanoseconds>(milliseconds(now_ms_ + offset_ms_))};
  return core::rfc3339::format_utc(t);
}

FakeReply FakeSyncServer::answer(const std::string& route, const RecordedRequest& r) {
  std::lock_guard<std::mutex> l(m_);
  // A missing header is an empty optional, which equals no string, so it gets 401 too. Checking
  // before the queue means a bad token does not use up a scripted reply.
  if (r.header("Authorization") != "Bearer " + token_) return sync_error_reply(401, "unauthorized", "bad token");
  if (auto it = scripted_.find(route); it != scripted_.end() && !it->second.empty()) {
    // Replaces the handler entirely, so a scripted push stores nothing. Its delay is waited out in
    // FakeServer after this function returns, without m_ held.
    FakeReply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  if (route == "DELETE /sync") {
    // next_seq_ is not reset, so records stored after a wipe continue the old numbering.
    records_.clear();
    key_set_.reset();
    enabled_ = false;
    purged_before_ = 0;
    return FakeReply::text("", 204);
  }
  if (route == "GET /sync/status") return status();
  if (route == "GET /sync/keys") {
    if (!key_set_) return sync_error_reply(404, "not_found", "sync is off", Json{{"reason", "sync_off"}});
    return FakeReply::json(*key_set_);
  }
  if (route == "PUT /sync/keys") {
    // With exceptions turned off, bad JSON gives a discarded value that is not an object, so it
    // ends in the 400 below.
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("backups") || !body.contains("key_version"))
      return sync_error_reply(400, "bad_request", "not a key set");
    // An existing set is never overwritten here; the client must send DELETE /sync first.
    if (key_set_)
      return sync_error_reply(409, "conflict", "sync is on",
                              Json{{"reason", "exists"}, {"key_version", (*key_set_)["key_version"]}});
    key_set_ = Json{{"backups", body["backups"]}, {"key_version", body["key_version"]}};
    enabled_ = true;
    return FakeReply::json(*key_set_);
  }
  if (route == "POST /sync/push") return push(r);
  if (route == "GET /sync/pull") return pull(r);
  return manifest(r);
}

FakeReply FakeSyncServer::status() const {
  Json s{{"enabled", enabled_},
         {"usage", usage()},
         {"server_time", server_time()},
         {"purged_before_seq", purged_before_},
         {"last_seq", last_seq()}};
  if (key_set_) s["key_version"] = (*key_set_)["key_version"];
  s["key_backups"] = Json::array();
  // Lists only the slot names of the backups, not their contents.
  if (key_set_)
    for (const auto& b : (*key_set_)["backups"]) s["key_backups"].push_back(b.value("slot", std::string()));
  return FakeReply::json(s);
}

FakeReply FakeSyncServer::push(const RecordedRequest& r) {
  if (!enabled_) return sync_error_reply(404, "not_found", "sync is off", Json{{"reason", "sync_off"}});
  // Measures the raw body before parsing; a body of exactly the limit passes.
  if (r.body.size() > max_push_bytes_)
    return sync_error_reply(413, "too_large", "push too large", Json{{"max_bytes", max_push_bytes_}});
  Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("records") || !body["records"].is_array())
    return sync_error_reply(400, "bad_request", "no records");
  Json results = Json::array();
  for (const Json& rec : body["records"]) {
    if (!well_formed(rec)) {
      results.push_back(Json{{"record_id", rec.value("record_id", std::string())}, {"status", "invalid"},
                             {"reason", "malformed"}});
      continue;
    }
    const std::string id = rec["record_id"];
    if (auto refused = refused_.find(id); refused != refused_.end()) {
      results.push_back(Json{{"record_id", id}, {"status", "invalid"}, {"reason", refused->second}});
      continue;
    }
    // The hlc values are compared as text, so they must be written to sort that way. Equal counts
    // as stale: with "0005" stored, "0004" and "0005" are refused and "0006" is accepted. Sending
    // the same push twice therefore changes nothing, and the reply carries the stored record.
    if (auto it = records_.find(id); it != records_.end() && it->second["hlc"].get<std::string>() >= rec["hlc"].get<std::string>()) {
      results.push_back(Json{{"record_id", id}, {"status", "stale"}, {"current", it->second}});
      continue;
    }
    Json stored = rec;
    // A replaced record gets a new number too, which puts it after cursors that had passed its old
    // version.
    const std::uint64_t seq = next_seq_++;
    stored["seq"] = seq;
    stored["device_id"] = "this-device";
    stored["size"] = rec["ciphertext"].get<std::string>().size();
    records_[id] = std::move(stored);
    results.push_back(Json{{"record_id", id}, {"status", "accepted"}, {"seq", seq}});
  }
  return FakeReply::json(Json{{"results", results}, {"usage", usage()}, {"server_time", server_time()}});
}

FakeReply FakeSyncServer::pull(const RecordedRequest& r) {
  if (!enabled_) return sync_error_reply(404, "not_found", "sync is off", Json{{"reason", "sync_off"}});
  const auto after = number_param(r, "after");
  const auto limit = number_param(r, "limit");
  if (!after || !limit) return sync_error_reply(400, "bad_request", "after and limit are required");
  // With purged_before_ at 10, cursor 9 is fine because it needs 10 next, but cursor 8 may have
  // missed 9 and gets 410. Cursor 0 starts from the beginning and is let through.
  if (*after > 0 && *after + 1 < purged_before_)
    return sync_error_reply(410, "gone", "the cursor expired",
                            Json{{"purged_before_seq", purged_before_}, {"last_seq", last_seq()}});
  std::vector<Json> page;
  for (const auto& [id, rec] : records_)
    if (rec["seq"].get<std::uint64_t>() > *after) page.push_back(rec);
  std::sort(page.begin(), page.end(), [](const Json& a, const Json& b) { return a["seq"] < b["seq"]; });
  // Must be worked out before the resize. Records 3, 5 and 8 with after 3 and limit 1 give a page
  // of 5, more true and next 5.
  const bool more = page.size() > *limit;
  if (more) page.resize(*limit);
  const std::uint64_t next = page.empty() ? *after : page.back()["seq"].get<std::uint64_t>();
  return FakeReply::json(Json{{"records", page},
                              {"has_more", more},
                              {"next_after", next},
                              {"server_time", server_time()},
                              {"usage", usage()},
                              {"purged_before_seq", purged_before_}});
}

FakeReply FakeSyncServer::manifest(const RecordedRequest& r) {
  const auto after = number_param(r, "after");
  const auto limit = number_param(r, "limit");
  if (!after || !limit) return sync_error_reply(400, "bad_request", "after and limit are required");
  std::vector<Json> page;
  for (const auto& [id, rec] : records_)
    if (rec["seq"].get<std::uint64_t>() > *after) page.push_back(rec);
  std::sort(page.begin(), page.end(), [](const Json& a, const Json& b) { return a["seq"] < b["seq"]; });
  const bool more = page.size() > *limit;
  if (more) page.resize(*limit);
  Json entries = Json::array();
  // Pages like pull, but leaves out nonce and ciphertext, so a client can compare versions without
  // fetching contents.
  for (const Json& rec : page)
    entries.push_back(Json{{"record_id", rec["record_id"]}, {"kind", rec["kind"]}, {"hlc", rec["hlc"]},
                           {"deleted", rec["deleted"]}, {"seq", rec["seq"]}});
  const std::uint64_t next = page.empty() ? *after : page.back()["seq"].get<std::uint64_t>();
  return FakeReply::json(Json{{"records", entries}, {"has_more", more}, {"next_after", next}});
}

}  // namespace vorbellix::testing
