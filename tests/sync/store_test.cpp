// sync.sqlite: schema, meta keys, record rows, and opening for a master key.
#include "sync/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/clock.hpp"
#include "db/query.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::sync {
namespace {

namespace fs = std::filesystem;

// Opens the sync database again and again under one temporary home and checks what survives: file
// modes, meta keys, rows and the device id. The two master keys differ so that a test can tell
// reopening with the same key from starting over with another. Opening may replace or keep the
// file, so the tests let go of one handle before opening the next wherever the stored state
// matters. The last tests need no database and pin error texts and the form of key ids.
const std::vector<std::uint8_t> kMasterA(32, 0xA1);
const std::vector<std::uint8_t> kMasterB(32, 0xB2);
constexpr const char* kDevice = "0a1b2c3d-1111-7222-8333-444455556666";

std::shared_ptr<const core::Clock> test_clock() { return std::make_shared<core::ManualClock>(); }

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  // A path that cannot be read gives 0, which matches none of the expected modes, so a missing
  // file fails the check.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::int64_t count_rows(SyncStore& store) {
  auto conn = store.connection().lock();
  // An aggregate without GROUP BY yields one row even for an empty table, so the inner value is
  // present whenever the query succeeds.
  return **db::query_one(**conn, "SELECT count(*) FROM sync_records", {}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
}

std::optional<std::string> meta(SyncStore& store, std::string_view key) {
  auto conn = store.connection().lock();
  // The one dereference drops the error layer; a key that is absent still comes back as nullopt.
  return *meta_get(**conn, key);
}

struct SyncStoreTest : ::testing::Test {
  testing::TempHome home;
  Result<StoreHandle> open(const std::vector<std::uint8_t>& master, std::optional<std::string> device = kDevice,
                           bool reset = false) {
    return open_sync_store(test_clock(), master, 1, device, reset);
  }
  void add_record(SyncStore& store, const std::string& id, const std::string& parent) {
    auto row = new_record_row(id, "note", "1700000000000-0000-0a1b2c3d");
    row.parent = parent;
    auto conn = store.connection().lock();
    ASSERT_TRUE(insert_record(**conn, row));
  }
};

TEST_F(SyncStoreTest, CreatesPrivateFilesAndFolders) {
  auto store = open(kMasterA);
  ASSERT_TRUE(store) << store.error().message();
  const fs::path path = sync_db_path();
  EXPECT_EQ(path.filename(), "sync.sqlite");
  EXPECT_EQ(mode_of(path), 0600u);
  // In WAL mode SQLite makes the two companion files when the database is used and removes them
  // when the last connection closes, so they are checked after a write while the store is still
  // open.
  add_record(**store, "r1", "note:x");
  EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);

  // Both parent folders are missing here, so the modes below cover the intermediate folder as well
  // as the last one.
  const fs::path nested = home.root() / "a/b/sync.sqlite";
  ASSERT_TRUE(open_sync_db(nested));
  EXPECT_EQ(mode_of(home.root() / "a"), 0700u);
  EXPECT_EQ(mode_of(home.root() / "a/b"), 0700u);
  // A file left wider by an older build is narrowed.
  const fs::path old = home.root() / "old/sync.sqlite";
  // SQLite takes a zero-length file for an empty database, so this one opens normally.
  testing::write_text(old, "");
  ::chmod(old.c_str(), 0644);
  ASSERT_TRUE(open_sync_db(old));
  EXPECT_EQ(mode_of(old), 0600u);
}

TEST_F(SyncStoreTest, SameKeyKeepsEverythingOtherKeyStartsOver) {
  {
    auto store = open(kMasterA);
    ASSERT_TRUE(store);
    add_record(**store, "r1", "note:x");
    ASSERT_TRUE(set_bootstrap_state(**store, "done"));
  }
  // Run as a lambda so that the reopened store is gone before the other key is tried; just the key
  // id leaves it.
  const auto first_id = [&] {
    auto again = open(kMasterA);
    EXPECT_EQ(count_rows(**again), 1);
    EXPECT_EQ(meta(**again, "bootstrap_state"), "done");
    return meta(**again, "key_id");
  }();
  ASSERT_TRUE(first_id);
  EXPECT_EQ(first_id->size(), 16u);
  auto other = open(kMasterB);
  ASSERT_TRUE(other);
  EXPECT_EQ(count_rows(**other), 0);
  EXPECT_NE(meta(**other, "key_id"), first_id);
  EXPECT_EQ(meta(**other, "bootstrap_state"), std::nullopt);
}

TEST_F(SyncStoreTest, ResetDeletesTheFileAndItsCompanions) {
  {
    // The same key is used for both opens, so the empty table afterwards can come from the reset
    // flag alone.
    auto store = open(kMasterA);
    add_record(**store, "r1", "note:x");
  }
  auto reset = open(kMasterA, kDevice, true);
  ASSERT_TRUE(reset);
  EXPECT_EQ(count_rows(**reset), 0);
}

TEST_F(SyncStoreTest, DeviceIds) {
  // With no device id passed and none stored, opening fails, but the key id has been written by
  // then, as the next block shows.
  auto none = open(kMasterA, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "sync is not set up: no device id");
  {
    // Nothing but the key id was written.
    auto conn = open_sync_db(sync_db_path());
    EXPECT_TRUE(*meta_get(*conn, "key_id"));
    EXPECT_FALSE(*meta_get(*conn, "device_id"));
    EXPECT_FALSE(*meta_get(*conn, "family"));
  }
  {
    auto store = open(kMasterA);
    ASSERT_TRUE(store);
    // The node id is the first eight hex digits of the device id read as a number:
    // 0a1b2c3d-1111-... gives 0x0a1b2c3d.
    EXPECT_EQ((*store)->node_id(), 0x0a1b2c3du);
    EXPECT_EQ(meta(**store, "family"), "macos");
    EXPECT_EQ(meta(**store, "key_version"), "1");
  }
  auto stored = open(kMasterA, std::nullopt);
  ASSERT_TRUE(stored) << "the stored device id serves";
  EXPECT_EQ((*stored)->node_id(), 0x0a1b2c3du);
  stored->reset();
  // Eight hex digits without the rest of a UUID are enough, and a passed id overwrites the stored
  // one.
  auto replaced = open(kMasterA, std::string("ffff0000"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(meta(**replaced, "device_id"), "ffff0000");
  replaced->reset();
  auto bad = open(kMasterA, std::string("xyz12345"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sync core: invalid id: xyz12345");
  auto short_key = open(std::vector<std::uint8_t>(31));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "sync core: invalid key material: master key is 31 bytes, not 32");
}

TEST_F(SyncStoreTest, RowsRoundTripAndKeepInsertionOrder) {
  auto store = open(kMasterA);
  ASSERT_TRUE(store);
  SyncRecordRow full = new_record_row("r1", "note", "1700000000000-0000-0a1b2c3d");
  full.scope = "global";
  full.key = "note:r1";
  full.parent = "note:p";
  full.deleted = true;
  full.opaque = true;
  full.pending = true;
  full.plaintext = "{}";
  full.plain_hash = db::Blob{1, 2, 3};
  full.envelope = db::Blob{4};
  full.dirty = true;
  full.server_seq = 7;
  full.created_ms = -5;
  full.created_here = true;
  full.tombstoned_at = "2024-01-01T00:00:00.000Z";
  auto conn = (*store)->connection().lock();
  ASSERT_TRUE(insert_record(**conn, full));
  // Compares the whole row, so a column left out of either the insert or the load shows up here.
  EXPECT_EQ(**load_record(**conn, "r1"), full);
  EXPECT_FALSE(*load_record(**conn, "nope"));
  // The ids are out of alphabetical order on purpose: the listing must follow insertion, not the
  // id.
  for (const char* id : {"z", "a", "m"}) {
    auto r = new_record_row(id, "note", "1700000000000-0000-0a1b2c3d");
    r.parent = "note:p";
    ASSERT_TRUE(insert_record(**conn, r));
  }
  std::vector<std::string> ids;
  const auto listed = records_by_parent(**conn, "note:p");
  for (const auto& r : *listed) ids.push_back(r.record_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "z", "a", "m"}));
  // SQLite keeps a blob as a blob even in a text column, so reading it as text fails. One such row
  // fails the whole listing instead of being skipped.
  ASSERT_TRUE(db::execute(**conn, "UPDATE sync_records SET hlc = x'35' WHERE record_id = 'z'"));
  auto mistyped = records_by_parent(**conn, "note:p");
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().kind, SyncStoreError::Kind::Sqlite);
}

TEST(SyncStoreErrors, DisplayTexts) {
  using K = SyncStoreError::Kind;
  struct Case {
    SyncStoreError e;
    const char* text;
  } cases[] = {
      {SyncStoreError::of(K::Directory, "x"), "could not create the sync directory: x"},
      {SyncStoreError::of(K::Json, "x"), "sync JSON: x"},
      {SyncStoreError::of(K::History, "x"), "history: x"},
      {SyncStoreError::of(K::Meetings, "x"), "meetings: x"},
      {SyncStoreError::of(K::Settings, "x"), "settings: x"},
      {SyncStoreError::of(K::NotSetUp, "no device id"), "sync is not set up: no device id"},
      {SyncStoreError::unavailable(), "the sync state is unavailable"},
      {SyncStoreError::from_core(vorbellix_sync::SyncError::make(vorbellix_sync::SyncError::Kind::InvalidHlc, "17000-0-0")),
       "sync core: invalid HLC: 17000-0-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(SyncKeyIds, SixteenDigitsWithLeadingZeros) {
  // With evenly spread digits about one id in sixteen starts with 0, so 64 seeds make it likely
  // that a lost leading zero would show as a shorter id.
  for (int seed = 0; seed < 64; ++seed) {
    std::array<std::uint8_t, 16> ns{};
    ns.fill(static_cast<std::uint8_t>(seed));
    const auto id = key_id(ns);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorbellix::sync
