// Applying pulled records, sealed with test keys as another device would, over a temporary home
// with a generated history.sqlite and meetings.sqlite.
#include "sync/apply/apply.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "db/query.hpp"
#include "fakes/temp_home.hpp"
#include "history/db.hpp"
#include "meeting/store/store.hpp"
#include "sync/select.hpp"
#include "vorbellix_sync/crypto/seal.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::sync::apply {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using transport::RemoteRecord;
using vorbellix_sync::Envelope;
using vorbellix_sync::RecordKind;

// 2026-03-01T11:00:00Z in milliseconds; the tests below compare parsed times with it.
constexpr std::int64_t kStart = 1'772'362'800'000;
// Differs from the node 0a1b2c3d that SetUp gives this device, so a stamp tells whose it is.
constexpr std::uint32_t kOtherNode = 0x0b0b0b0b;
const std::vector<std::uint8_t> kMaster(32, 9);
constexpr const char* kMeeting = "0195a1b2-0000-7000-8000-0000000000c1";
constexpr const char* kProject = "0195a1b2-0000-7000-8000-0000000000d1";
constexpr const char* kTodo = "0195a1b2-0000-7000-8000-0000000000e1";
constexpr const char* kChat = "0195a1b2-0000-7000-8000-0000000000f1";
constexpr const char* kEntry = "0195a1b2-0000-7000-8000-0000000000a1";

// Plays both devices: seal and tombstone make what the other one would have sent, and pull lets
// this one apply it. Each test gets a new object, so databases, counters and clocks start afresh.
struct Apply : ::testing::Test {
  // Declared first so that the directory exists before the members below and is destroyed after
  // them.
  vorbellix::testing::TempHome home;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::mutex capture_lock;
  std::atomic<bool> capture_poisoned{false};
  core::Guarded<settings::Settings> settings{"settings", settings::default_settings()};
  history::HistoryLock history{std::string(history::kHistoryLockName)};
  meeting::store::MeetingDbCell meetings{"meetings"};
  // Filled by the callbacks in sources, so that tests can count how often settings were saved and
  // which events went out.
  int saves = 0;
  std::vector<std::pair<std::string, Json>> events;
  // Built from the members above, so it must stay below them. The callbacks hold the address of
  // this object.
  ApplySources sources{capture_lock, capture_poisoned, settings, history, meetings,
                       [this](const settings::Settings&) { ++saves; },
                       [this](std::string_view e, const Json& p) { events.emplace_back(std::string(e), p); }};
  StoreHandle store;
  vorbellix_sync::SyncKeys keys;
  // stamp raises this before use, so the first stamp is kStart + 1 and each later one is newer.
  std::uint64_t ms = static_cast<std::uint64_t>(kStart);

  void SetUp() override {
    clock->set_ms(kStart);
    // The history database must be open and in its guard before a dictation can be applied.
    auto conn = history::db::open(core::paths::profile_data_dir());
    ASSERT_TRUE(conn) << conn.error().message();
    (void)history.with([&](std::optional<history::HistoryDb>& h) { h.emplace(history::HistoryDb{nullptr, std::move(*conn)}); });
    // This device holds key version 1 and has the node 0a1b2c3d; records that name another key
    // version count as unreadable.
    auto opened = open_sync_store(clock, kMaster, 1, std::string("0a1b2c3d"), false);
    ASSERT_TRUE(opened) << opened.error().message();
    store = *opened;
    // Derived from the same master key as the store's, which is what lets the store open the
    // records sealed here.
    keys = *vorbellix_sync::derive_sync_keys(kMaster);
    // Fails here, rather than inside a helper that dereferences the result, if the meetings
    // database does not open.
    ASSERT_TRUE(meeting::store::db(meetings));
  }

  // The next clock stamp of the other device.
  std::string stamp() { return *vorbellix_sync::format_hlc({++ms, 0, kOtherNode}); }

  // Without an hlc the record gets the next stamp, so in a braced list, evaluated from left to
  // right, later records are newer. key_version changes the header but not the key used. The
  // header is sealed in, so a test that alters a returned field makes a record that no longer
  // matches its seal.
  RemoteRecord seal(const Envelope& env, std::string hlc = {}, std::uint32_t key_version = 1) {
    if (hlc.empty()) hlc = stamp();
    const std::string id = *vorbellix_sync::derive_record_id(keys.id_namespace, env);
    const vorbellix_sync::RecordHeader header{id, env.kind, hlc, key_version, false};
    auto sealed = vorbellix_sync::seal_record(keys.enc_key, header, *vorbellix_sync::encode_envelope(env));
    EXPECT_TRUE(sealed);
    return RemoteRecord{id, std::string(vorbellix_sync::kind_name(env.kind)), hlc, sealed->nonce, sealed->ciphertext,
                        "other", ++seq, key_version, false};
  }
  // The kind and the id are sealed in the header, so a deletion cannot be moved to another record.
  RemoteRecord tombstone(RecordKind kind, const std::string& id, std::string hlc = {}) {
    if (hlc.empty()) hlc = stamp();
    const vorbellix_sync::RecordHeader header{id, kind, hlc, 1, true};
    auto sealed = vorbellix_sync::seal_tombstone(keys.enc_key, header);
    EXPECT_TRUE(sealed);
    return RemoteRecord{id, std::string(vorbellix_sync::kind_name(kind)), hlc, sealed->nonce, sealed->ciphertext,
                        "other", ++seq, 1, true};
  }
  // The key is the kind and the id, as in meeting:0195a1b2-..., and the id is put into the data as
  // well.
  static Envelope row(RecordKind kind, const std::string& id, Json data) {
    data["id"] = id;
    return Envelope{std::string(vorbellix_sync::kind_name(kind)) + ":" + id, kind, vorbellix_sync::Scope::Global,
                    vorbellix_sync::canonical_json(data)};
  }
  Envelope meeting_env(Json extra = Json::object()) {
    Json d{{"title", "Weekly"}, {"started_at", 1000}, {"status", "ready"}, {"attendees", Json::array()}};
    // Members of extra replace the defaults, so a test can give another title or add a project.
    d.update(extra);
    return row(RecordKind::Meeting, kMeeting, d);
  }
  // Names kMeeting as its parent, so it cannot be placed before that meeting exists.
  Envelope todo_env() { return row(RecordKind::Todo, kTodo, Json{{"meeting_id", kMeeting}, {"title", "Send notes"}, {"sort", 1}}); }

  // Runs the page under the capture lock, the way in which an ApplyContext is handed out.
  Result<PullPageOutcome> pull(const std::vector<RemoteRecord>& records) {
    return with_capture_lock<PullPageOutcome>(
        sources, [&](ApplyContext& ctx) { return apply_pull_page(*store, records, ctx); });
  }
  // Meant for statements such as count(*), which give a row whatever the table holds; the result
  // is dereferenced unchecked.
  std::int64_t meetings_scalar(const std::string& sql) {
    auto g = meeting::store::db(meetings);
    return **db::query_one((**g)->conn, sql, {}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
  }
  std::optional<SyncRecordRow> stored(const std::string& id) {
    auto conn = store->connection().lock();
    return *load_record(**conn, id);
  }
  // Rises with every record made, like the numbers a server hands out.
  std::uint64_t seq = 0;
};

TEST_F(Apply, OwnEchoFillsTheSequenceNumberAndIsKept) {
  const std::string id = kEntry;
  // A local record that carries this device's own node and a very early clock.
  auto mine = new_record_row(id, "dictation", *vorbellix_sync::format_hlc({5, 0, 0x0a1b2c3d}));
  {
    // The guard ends with this block, so that pull can take the connection.
    auto conn = store->connection().lock();
    ASSERT_TRUE(insert_record(**conn, mine));
  }
  // Sealed with the clock of the local row, which makes it an equal copy and not a newer one.
  RemoteRecord echo = seal(row(RecordKind::Dictation, id, Json{{"raw_text", "x"}, {"created_at", "2026-01-01T00:00:00Z"}}), mine.hlc);
  // The sequence number is no part of the sealed header, so it can be set afterwards.
  echo.seq = 77;
  auto out = pull({echo});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->kept, 1u);
  EXPECT_EQ(stored(id)->server_seq, 77);
  // An older or equal copy of a dirty row stays as it is, unread.
  echo.ciphertext.clear();
  // With no ciphertext it could not be opened, yet it is kept and not dropped: the clocks are
  // compared first.
  EXPECT_EQ(pull({echo})->kept, 1u);
}

TEST_F(Apply, RecordsThisDeviceCannotReadAreKeptOpaqueOrDropped) {
  // Kind and id are changed after sealing, so this would not open. It is still kept, because an
  // unknown kind is stored without trying.
  RemoteRecord unknown = seal(meeting_env());
  unknown.kind = "whiteboard";
  unknown.record_id = "0195a1b2-0000-7000-8000-000000000101";

  // A newer plaintext format: sealed properly, but version 2.
  const std::string newer_id = "0195a1b2-0000-7000-8000-000000000102";
  const std::string hlc = stamp();
  auto sealed = vorbellix_sync::seal_record(keys.enc_key, {newer_id, RecordKind::Note, hlc, 1, false},
                                            R"({"data":{},"key":"note:x","kind":"note","scope":"global","v":2})");
  RemoteRecord newer{newer_id, "note", hlc, sealed->nonce, sealed->ciphertext, "o", 5, 1, false};

  // Names key version 2, which this device does not hold, so it is dropped and leaves no row.
  RemoteRecord other_key = seal(meeting_env(), {}, 2);
  RemoteRecord forged = seal(todo_env());
  // One flipped bit is enough to make the authentication fail.
  forged.ciphertext.back() ^= 1;
  RemoteRecord bad_base64 = seal(todo_env());
  bad_base64.nonce.clear();  // what an undecodable nonce becomes
  RemoteRecord bad_id = seal(todo_env());
  bad_id.record_id = "not an id";
  RemoteRecord bad_clock = seal(todo_env());
  bad_clock.hlc = "yesterday";
  // Opens and decodes well, but names a settings group this device does not have.
  RemoteRecord pref_elsewhere = seal(Envelope{"pref:global:general.flying_cars", RecordKind::Pref,
                                              vorbellix_sync::Scope::Global, "{}"});

  auto out = pull({unknown, newer, other_key, forged, bad_base64, bad_id, bad_clock, pref_elsewhere});
  ASSERT_TRUE(out) << out.error().message();
  // Opaque are the unknown kind, the newer format and the unknown settings group. The other five
  // of the eight are dropped: the foreign key, the forgery, the missing nonce, the bad id and the
  // bad clock.
  EXPECT_EQ(out->opaque, 3u);
  EXPECT_EQ(out->dropped, 5u);
  EXPECT_EQ(out->applied, 0u);
  const auto kept = stored(unknown.record_id);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->opaque);
  EXPECT_EQ(kept->kind, "whiteboard");
  // The row keeps nonce and ciphertext together, so no sealed byte is lost.
  EXPECT_EQ(kept->envelope->size(), unknown.nonce.size() + unknown.ciphertext.size());
  EXPECT_TRUE(stored(newer_id)->opaque);
  EXPECT_FALSE(stored(other_key.record_id));
  EXPECT_FALSE(stored(forged.record_id));
  EXPECT_EQ(meetings_scalar("SELECT count(*) FROM meetings"), 0);
}

TEST_F(Apply, ADeletionOfAnOpaqueRecordStaysOpaqueAndClocksFollowTheLatestSeen) {
  RemoteRecord unknown = seal(meeting_env());
  unknown.kind = "whiteboard";
  ASSERT_EQ(pull({unknown})->opaque, 1u);
  RemoteRecord gone = tombstone(RecordKind::Meeting, unknown.record_id);
  // One hour past the other device's last stamp, and so ahead of the local clock, which still
  // stands at kStart.
  const std::uint64_t ahead = ms + 3'600'000;
  gone.hlc = *vorbellix_sync::format_hlc({ahead, 7, kOtherNode});
  // Sealed again because the clock is part of the header; changing hlc alone would make the
  // deletion look forged.
  gone = tombstone(RecordKind::Meeting, unknown.record_id, gone.hlc);
  auto out = pull({gone});
  ASSERT_TRUE(out) << out.error().message();
  // Meeting is a known kind, but the stored row was opaque, and that decides.
  EXPECT_EQ(out->opaque, 1u);
  const auto row = stored(unknown.record_id);
  EXPECT_TRUE(row->opaque && row->deleted);
  EXPECT_TRUE(row->tombstoned_at);
  auto conn = store->connection().lock();
  const auto clock_now = *capture::device_clock(**conn);
  // The device clock takes over the time and counter of the latest stamp seen, so that the next
  // local change sorts after it.
  EXPECT_EQ(clock_now.ms, ahead);
  EXPECT_EQ(clock_now.counter, 7);
  EXPECT_EQ(clock_now.node, 0x0a1b2c3du) << "this device's own node";
}

TEST_F(Apply, AForgedDeletionChangesNothing) {
  ASSERT_TRUE(pull({seal(meeting_env())}));
  ASSERT_EQ(meetings_scalar("SELECT count(*) FROM meetings"), 1);
  // Its stamp is newer than the meeting's, so the clocks alone would let it through.
  RemoteRecord forged = tombstone(RecordKind::Meeting, kMeeting);
  // As long as a bare GCM tag, but not the right one.
  forged.ciphertext = std::vector<std::uint8_t>(16, 0);
  auto out = pull({forged});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->dropped, 1u);
  EXPECT_EQ(meetings_scalar("SELECT count(*) FROM meetings"), 1);
  EXPECT_FALSE(stored(kMeeting)->deleted);
}

TEST_F(Apply, ChildrenBeforeTheirParentsWaitAndAreAppliedLater) {
  // In one batch: the to-do first, its meeting after it; the first retry pass places the to-do.
  auto out = pull({seal(todo_env()), seal(meeting_env())});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->applied, 2u);
  EXPECT_EQ(out->pending, 0u);
  EXPECT_EQ(meetings_scalar("SELECT count(*) FROM todos WHERE sync_id = '" + std::string(kTodo) + "'"), 1);
  EXPECT_FALSE(stored(kTodo)->pending);
  // The row records the key of its parent, in the same form as an envelope key.
  EXPECT_EQ(stored(kTodo)->parent, "meeting:" + std::string(kMeeting));
}

TEST_F(Apply, AChildWhoseParentComesInALaterBatchStaysPendingUntilThen) {
  const std::string chat_id = kChat;
  auto first = pull({seal(todo_env()),
                     seal(row(RecordKind::Chat, chat_id, Json{{"meeting_id", kMeeting}, {"role", "user"}, {"content", "hi"},
                                                              {"created_at", "2026-03-01T11:00:00Z"}}))});
  ASSERT_TRUE(first) << first.error().message();
  // Both name a meeting that has not come yet. They are stored as waiting rows and none reaches
  // the meetings database.
  EXPECT_EQ(first->pending, 2u);
  EXPECT_TRUE(stored(kTodo)->pending);
  // The time is read from created_at even while the row waits: 11:00 UTC is kStart.
  EXPECT_EQ(stored(chat_id)->created_ms, kStart);
  // An empty batch still retries the waiting rows.
  EXPECT_EQ(pull({})->pending, 2u);
  auto second = pull({seal(meeting_env())});
  ASSERT_TRUE(second);
  // pending counts all rows still waiting in the store, not just those of this page, so the
  // meeting's arrival brings it from 2 to 0.
  EXPECT_EQ(second->pending, 0u);
  EXPECT_EQ(meetings_scalar("SELECT count(*) FROM chat"), 1);
  EXPECT_FALSE(stored(kTodo)->pending);
  // With the row written there is also a hash of its content, against which later local changes
  // can be told.
  EXPECT_TRUE(stored(kTodo)->plain_hash);
}

TEST_F(Apply, AMeetingDeletedElsewhereGoesWithItsFolderAndItsRecords) {
  ASSERT_TRUE(pull({seal(meeting_env()), seal(todo_env())}));
  const fs::path dir = *meeting::store::meeting_dir(kMeeting);
  vorbellix::testing::write_text(dir / "mic.pcm", "pcm");
  // Lies beside the meetings folder, to show that the removal does not reach further than one
  // meeting.
  const fs::path outside = core::paths::profile_data_dir() / "keep.txt";
  vorbellix::testing::write_text(outside, "x");

  auto out = pull({tombstone(RecordKind::Meeting, kMeeting)});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(meetings_scalar("SELECT count(*) FROM meetings"), 0);
  EXPECT_EQ(meetings_scalar("SELECT count(*) FROM todos"), 0);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(outside));
  const auto todo = stored(kTodo);
  // No tombstone came for the to-do; it is marked deleted along with its meeting. It is not dirty,
  // since the deletion came from elsewhere and need not be sent back.
  EXPECT_TRUE(todo->deleted);
  EXPECT_FALSE(todo->dirty);
  EXPECT_TRUE(stored(kMeeting)->deleted);
  // Twice is harmless.
  EXPECT_TRUE(pull({tombstone(RecordKind::Meeting, kMeeting)}));

  // A folder name that is no meeting id is never touched.
  ApplyContext ctx(sources);
  const fs::path meetings_dir = core::paths::profile_data_dir() / "meetings";
  vorbellix::testing::write_text(meetings_dir / "notes.txt", "x");
  // Joined to the meetings folder, this name leads back to the folder itself, and so does the
  // empty one. Without a check of the id, every meeting would be removed.
  ctx.remove_meeting_dir("../meetings");
  ctx.remove_meeting_dir("");
  EXPECT_TRUE(fs::exists(meetings_dir / "notes.txt"));
}

TEST_F(Apply, AMeetingNeverPointsToAProjectSyncDeleted) {
  const Envelope project = row(RecordKind::Project, kProject, Json{{"name", "P"}, {"description", ""},
                                                                   {"created_at", "2026-01-01T00:00:00Z"}});
  ASSERT_TRUE(pull({seal(project)}));
  ASSERT_TRUE(pull({seal(meeting_env(Json{{"project_id", kProject}}))}));
  EXPECT_EQ(meetings_scalar("SELECT count(*) FROM meetings WHERE project_id IS NOT NULL"), 1);
  ASSERT_TRUE(pull({tombstone(RecordKind::Project, kProject)}));
  EXPECT_EQ(meetings_scalar("SELECT count(*) FROM projects"), 0);
  // Deleting the project clears the link and keeps the meeting.
  EXPECT_EQ(meetings_scalar("SELECT count(*) FROM meetings WHERE project_id IS NULL"), 1);
  // A later version that still names the deleted project is written without the link.
  auto out = pull({seal(meeting_env(Json{{"project_id", kProject}, {"title", "Renamed"}}))});
  ASSERT_TRUE(out);
  // The project is known to be deleted, so waiting for it would never end.
  EXPECT_EQ(out->pending, 0u);
  EXPECT_EQ(meetings_scalar("SELECT count(*) FROM meetings WHERE project_id IS NULL AND title = 'Renamed'"), 1);
  // One whose project is merely absent waits.
  const std::string other = "0195a1b2-0000-7000-8000-0000000000d2";
  // Nothing says that this project was deleted, so it may still arrive, and the meeting waits
  // instead of losing its link.
  EXPECT_EQ(pull({seal(meeting_env(Json{{"project_id", other}, {"title", "Later"}}))})->pending, 1u);
}

TEST_F(Apply, AnAppliedDictationIsNotTakenForALocalChange) {
  // The last member is unknown to this device and must not make the row look changed afterwards.
  const Envelope env = row(RecordKind::Dictation, kEntry,
                           Json{{"raw_text", "hello"}, {"created_at", "2026-03-01T12:00:00Z"}, {"injected_ok", true},
                                {"cost_usd", 0.5}, {"from_a_later_version", 1}});
  auto out = pull({seal(env)});
  ASSERT_TRUE(out) << out.error().message();
  const auto row_stored = stored(kEntry);
  ASSERT_TRUE(row_stored && row_stored->plain_hash);
  EXPECT_FALSE(row_stored->dirty);
  // 12:00 UTC, one hour after kStart.
  EXPECT_EQ(row_stored->created_ms, kStart + 3'600'000);
  // Capture of the row as it now stands finds nothing to send.
  std::vector<capture::CapturedRecord> records;
  {
    auto h = history.lock();
    // Reads the record back from the history row instead of reusing the envelope, as a later
    // capture would find it.
    auto change = history::db::read_row_for_sync(***h, RecordKind::Dictation, kEntry);
    ASSERT_TRUE(change && *change);
    records.push_back({(*change)->created_ms, (*change)->record});
  }
  auto conn = store->connection().lock();
  auto dirty = capture::store_records(**conn, *store, "dictation:" + std::string(kEntry), records);
  ASSERT_TRUE(dirty) << dirty.error().message();
  // Any other count would mean that this device sends back what it has just received, and two
  // devices could go on doing so.
  EXPECT_EQ(*dirty, 0u);
}

TEST_F(Apply, SettingsGroupsAndItemsMergeAndInstallOnce) {
  {
    // The guard must be gone before pull, which needs the settings itself.
    auto g = settings.lock();
    Json doc = settings::settings_to_json_value(**g);
    // Going through JSON lets the test plant a member that Settings has no field for.
    doc["from_a_later_version"] = Json{{"kept", true}};
    doc["snippets"]["items"] = Json::array({Json{{"id", "s1"}, {"trigger", "old"}, {"body", "b"}, {"hotkey", nullptr}}});
    // Two spaces and capitals, against one space and small letters in the record that is pulled.
    doc["dictionary"]["terms"] = Json::array({Json{{"term", "Vorbellix  App"}, {"variants", Json::array()}}});
    **g = *settings::settings_from_value(doc);
  }
  settings::Settings other = settings::default_settings();
  other.general.sounds.theme = "chime";
  other.snippets.items = {settings::Snippet{"s1", "new trigger", "b", std::nullopt},
                          settings::Snippet{"s2", "another", "c", std::nullopt}};
  other.dictionary.terms = {settings::Term{"vorbellix app", {"vorbelix"}}};
  // Splits the other device's settings into one envelope for each group and item, the form in
  // which they travel.
  auto envelopes = capture::settings_records(other, vorbellix_sync::Platform::Macos);
  ASSERT_TRUE(envelopes);
  std::vector<RemoteRecord> batch;
  for (const Envelope& e : *envelopes)
    if (e.key == "pref:global:general.sounds" || e.kind == RecordKind::Snippet || e.kind == RecordKind::Term)
      batch.push_back(seal(e));
  // One group, two snippets and one term. Should a key be renamed, the filter would pick too few
  // and the test stops here.
  ASSERT_GE(batch.size(), 4u);

  auto out = pull(batch);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->settings_changed);
  EXPECT_EQ(out->pending, 0u);
  // Four records lead to one save and one event: changes are gathered over the page and installed
  // at its end.
  EXPECT_EQ(saves, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::pair<std::string, Json>{"settings://changed", Json{{"section", "all"}}}));
  auto g = settings.lock();
  EXPECT_EQ((*g)->general.sounds.theme, "chime");
  EXPECT_EQ((*g)->general.sounds.volume, 0.4f);
  // s1 is found by its id and updated in place, s2 is added.
  ASSERT_EQ((*g)->snippets.items.size(), 2u);
  EXPECT_EQ((*g)->snippets.items[0].trigger, "new trigger");
  ASSERT_EQ((*g)->dictionary.terms.size(), 1u) << "the same term in another spelling is updated, not added";
  EXPECT_EQ((*g)->dictionary.terms[0].variants, std::vector<std::string>{"vorbelix"});
  // Members this device does not know must survive an install, or syncing would erase what a later
  // version wrote.
  EXPECT_EQ((*g)->extra.at("from_a_later_version"), (Json{{"kept", true}}));
}

TEST_F(Apply, SettingsRecordsThatChangeNothingInstallNothing) {
  // The same defaults that this device already has, so each group is equal to the local one.
  auto envelopes = capture::settings_records(settings::default_settings(), vorbellix_sync::Platform::Macos);
  ASSERT_TRUE(envelopes);
  std::vector<RemoteRecord> batch;
  for (const Envelope& e : *envelopes)
    if (e.kind == RecordKind::Pref) batch.push_back(seal(e));
  auto out = pull(batch);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->settings_changed);
  // Equal values must not write the file or wake the listeners.
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(events.empty());
}

// Calls the row writers directly, without sealing or a page. For meetings the result is true when
// the row was written and false when it was not.
TEST_F(Apply, RowWritersFollowTheConversionRules) {
  auto g = meeting::store::db(meetings);
  ASSERT_TRUE(g);
  meeting::store::MeetingDb& m = ***g;
  // The first column of the first row; none for NULL.
  auto text_of = [&](const std::string& sql) {
    return **db::query_one(m.conn, sql, {}, [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
  };
  auto int_of = [&](const std::string& sql) {
    return **db::query_one(m.conn, sql, {}, [](const db::Row& r) { return r.get<std::optional<std::int64_t>>(0); });
  };
  // 1.5 is no whole number and becomes 0, and a status that is not known becomes ready.
  const Json meeting{{"id", kMeeting}, {"title", "T"}, {"started_at", 1.5}, {"status", "odd"}, {"summary_template", "t1"}};
  ASSERT_TRUE(*apply_meeting_rows(m, RecordKind::Meeting, meeting));
  EXPECT_EQ(int_of("SELECT started_at FROM meetings"), 0);
  EXPECT_EQ(text_of("SELECT status FROM meetings"), "ready");
  Json without_template = meeting;
  without_template.erase("summary_template");
  ASSERT_TRUE(*apply_meeting_rows(m, RecordKind::Meeting, without_template));
  EXPECT_EQ(text_of("SELECT summary_template FROM meetings"), "t1") << "an absent member keeps the local template";
  Json recording = meeting;
  recording["status"] = "recording";
  recording["title"] = "changed";
  // A record that claims to be recording is refused, and its title is not taken either.
  EXPECT_FALSE(*apply_meeting_rows(m, RecordKind::Meeting, recording));
  EXPECT_EQ(text_of("SELECT title FROM meetings"), "T");

  // 2^63 is one more than a signed 64-bit column can hold, so the order becomes 0.
  Json todo{{"id", kTodo}, {"meeting_id", kMeeting}, {"title", "t"}, {"sort", Json(std::uint64_t{1} << 63)},
            {"reminder_external_id", "r1"}};
  ASSERT_TRUE(*apply_meeting_rows(m, RecordKind::Todo, todo));
  EXPECT_EQ(int_of("SELECT sort FROM todos"), 0);
  // An absent member keeps the local value, here r1, whereas the explicit null further down clears
  // it.
  todo.erase("reminder_external_id");
  ASSERT_TRUE(*apply_meeting_rows(m, RecordKind::Todo, todo));
  EXPECT_EQ(text_of("SELECT reminder_external_id FROM todos"), "r1");
  todo["reminder_external_id"] = nullptr;
  ASSERT_TRUE(*apply_meeting_rows(m, RecordKind::Todo, todo));
  EXPECT_EQ(text_of("SELECT reminder_external_id FROM todos"), std::nullopt);

  // The segment from an unknown source is stored as imported and the bare 5 is skipped, which
  // leaves two rows of three.
  const Json transcript{{"meeting_id", kMeeting},
                        {"segments", Json::array({Json{{"source", "mic"}, {"text", "a"}}, Json{{"source", "phone"}}, 5})}};
  ASSERT_TRUE(*apply_meeting_rows(m, RecordKind::MeetingTranscript, transcript));
  EXPECT_EQ(int_of("SELECT count(*) FROM segments"), 2);
  EXPECT_EQ(int_of("SELECT count(*) FROM segments WHERE source = 'imported'"), 1);
  // A transcript replaces all segments of its meeting, so an empty list removes them.
  ASSERT_TRUE(*apply_meeting_rows(m, RecordKind::MeetingTranscript, Json{{"meeting_id", kMeeting}, {"segments", Json::array()}}));
  EXPECT_EQ(int_of("SELECT count(*) FROM segments"), 0);
  // Notes for a meeting that does not exist are not written.
  EXPECT_FALSE(*apply_meeting_rows(m, RecordKind::MeetingNotes,
                                   Json{{"meeting_id", "0195a1b2-0000-7000-8000-0000000000ff"}, {"notes", "n"}}));

  // 2.0 is whole in value but a floating-point number in JSON, so it is not accepted and the
  // column stays NULL.
  ASSERT_TRUE(*apply_meeting_rows(m, RecordKind::Project, Json{{"id", kProject}, {"name", "P"}, {"archived_at", 2.0},
                                                              {"created_at", "2026-03-01T11:00:00Z"}}));
  EXPECT_EQ(int_of("SELECT archived_at FROM projects"), std::nullopt);
  // With no updated_at in the record, the time of creation is used.
  EXPECT_EQ(int_of("SELECT updated_at FROM projects"), kStart);

  auto h = history.lock();
  history::HistoryDb& hist = ***h;
  ASSERT_TRUE(db::execute(hist.conn, "INSERT INTO entries (created_at, raw_text, edited_text, sync_id) VALUES ('x', 'r', 'mine', '" +
                                         std::string(kEntry) + "')"));
  // Finds the entry by its sync_id. Unlike the template and the reminder above, absent texts are
  // reset: raw_text becomes empty and edited_text NULL.
  ASSERT_TRUE(apply_history_rows(hist, RecordKind::Dictation, Json{{"id", kEntry}, {"created_at", "y"}}));
  auto entry = *db::query_one(hist.conn, "SELECT raw_text, edited_text FROM entries", {}, [](const db::Row& r) {
    return std::pair(*r.get<std::string>(0), *r.get<std::optional<std::string>>(1));
  });
  EXPECT_EQ(entry, (std::pair<std::string, std::optional<std::string>>{"", std::nullopt}));
  // The entry was updated in place, not added a second time.
  EXPECT_EQ(*db::query_one(hist.conn, "SELECT count(*) FROM entries", {}, [](const db::Row& r) { return *r.get<std::int64_t>(0); }), 1);
}

TEST_F(Apply, APoisonedCaptureLockRunsNoWork) {
  // The exception reaches the caller, but it also leaves the capture lock poisoned, since the work
  // may have stopped halfway.
  EXPECT_THROW((void)with_capture_lock<int>(sources, [](ApplyContext&) -> Result<int> { throw std::runtime_error("x"); }),
               std::runtime_error);
  bool ran = false;
  auto r = with_capture_lock<int>(sources, [&](ApplyContext&) -> Result<int> {
    ran = true;
    return 1;
  });
  // The next call fails before its work starts, so nothing builds on a half-finished state.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the sync state is unavailable");
  EXPECT_FALSE(ran);
}

TEST_F(Apply, MalformedRecordsLeaveEveryStoredRowAlone) {
  ASSERT_TRUE(pull({seal(meeting_env())}));
  // The whole row is compared later, so a changed clock or sequence number would be noticed too.
  const auto before = stored(kMeeting);
  // Both deletions are properly sealed and newer than the meeting. Just the id or the clock is
  // then blanked, so that one field decides.
  RemoteRecord garbled = tombstone(RecordKind::Meeting, kMeeting);
  garbled.record_id = "";
  RemoteRecord clockless = tombstone(RecordKind::Meeting, kMeeting);
  clockless.hlc = "";
  auto out = pull({garbled, clockless});
  ASSERT_TRUE(out);
  // They are counted and passed over; the page as a whole still succeeds.
  EXPECT_EQ(out->dropped, 2u);
  EXPECT_EQ(stored(kMeeting), before);
  EXPECT_EQ(meetings_scalar("SELECT count(*) FROM meetings"), 1);
}

}  // namespace
}  // namespace vorbellix::sync::apply
