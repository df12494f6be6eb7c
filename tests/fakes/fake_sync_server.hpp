#pragma once
// A fake sync service on 127.0.0.1: push, pull, manifest, status, keys and erase over a FakeServer.
// It keeps the sealed records it was given with sequence numbers, a purge horizon and the
// account's key set; it never holds a key and never sees a plaintext.
//
//   FakeSyncServer sync;                      // every request needs "Bearer <sync.token()>"
//   sync.add_record(sealed_json);             // another device's push, given a sequence number
//   sync.script("GET", "/sync/pull", FakeReply::text("busy", 503));   // the next answer only
//   sync.fail_next("POST", "/sync/push", 500, 2);                       // two failures, then normal
//   ... client.base = sync.url(); ...
//
// Scripted answers are used once each, in order, before the service answers normally again. The
// server's clock is `now_ms` plus `clock_offset_ms` (a service whose clock runs ahead).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"

namespace vorbellix::testing {

class FakeSyncServer {
 public:
  using Json = nlohmann::json;

  struct Stored {
    Json record;  // the WireRecord as the service sends it (seq, size and device_id filled in)
  };

  FakeSyncServer();
  FakeSyncServer(const FakeSyncServer&) = delete;
  FakeSyncServer& operator=(const FakeSyncServer&) = delete;

  FakeServer& http() { return server_; }
  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::string token() const;
  void set_token(std::string token);

  // The next answer of that route, used once (several queue up in order).
  void script(const std::string& method, const std::string& path, FakeReply reply);
  // `times` error answers of that status with an error body.
  void fail_next(const std::string& method, const std::string& path, int status, int times = 1,
                 Json details = nullptr, std::string reason = {});

  // Stores one record (members as pushed; seq, size and device_id are the server's) and returns its
  // sequence number. A record with the same id is replaced, whatever its clock.
  std::uint64_t add_record(Json record, std::string device_id = "other-device");
  // Records with a sequence number below `seq` are forgotten; pulls after a position below it expire.
  void purge_before(std::uint64_t seq);
  std::vector<Json> records() const;
  std::optional<Json> record(const std::string& record_id) const;

  void set_key_set(Json key_set);
  std::optional<Json> key_set() const;
  void set_enabled(bool enabled);
  void set_max_push_bytes(std::uint64_t bytes);
  void set_bytes_limit(std::optional<std::uint64_t> bytes);
  void set_clock(std::int64_t now_ms, std::int64_t offset_ms = 0);
  // Ids that push answers "invalid" for, with the reason.
  void refuse(const std::string& record_id, std::string reason);

  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const {
    return server_.requests(method, path);
  }

 private:
  FakeReply answer(const std::string& route, const RecordedRequest& r);
  FakeReply push(const RecordedRequest& r);
  FakeReply pull(const RecordedRequest& r);
  FakeReply manifest(const RecordedRequest& r);
  FakeReply status() const;
  Json usage() const;
  std::string server_time() const;
  std::uint64_t last_seq() const;

  mutable std::mutex m_;
  std::string token_ = "sync-test-token";
  std::map<std::string, std::deque<FakeReply>> scripted_;
  std::map<std::string, Json> records_;  // by record id
  std::uint64_t next_seq_ = 1;
  std::uint64_t purged_before_ = 0;
  std::optional<Json> key_set_;
  bool enabled_ = false;
  std::uint64_t max_push_bytes_ = 4'194'304;
  std::optional<std::uint64_t> bytes_limit_ = 100'000'000;
  std::int64_t now_ms_ = 1'772'362'800'000;
  std::int64_t offset_ms_ = 0;
  std::map<std::string, std::string> refused_;
  FakeServer server_;
};

// An error answer of the account service: {"error": {"code", "message", "details"}}.
FakeReply sync_error_reply(int status, std::string code, std::string message = {}, nlohmann::json details = nullptr);

}  // namespace vorbellix::testing
