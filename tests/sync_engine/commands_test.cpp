// The key and sync commands' failures, the status JSON and the start of sync from the key item.
#include "sync_engine/devices.hpp"

namespace vorbellix::sync::engine {
namespace {

using namespace devices;
using E = sc::SyncCommandError;

struct SyncCommands : SyncEngineRun {};

TEST_F(SyncCommands, KeyCommandsRefuseBadInputBeforeTheServiceIsAsked) {
  auto d = device("d", "0c0c0c03");
  // Without a recovery code generated first, turning sync on is refused even for a passphrase that
  // is long enough.
  EXPECT_EQ(sc::sync_enable(d->engine, "long enough").error(), E::NoRecoveryCode);
  ASSERT_TRUE(sc::sync_recovery_code(d->engine));
  EXPECT_EQ(sc::sync_recovery_code(d->engine), sc::sync_recovery_code(d->engine)) << "one code until it is used";
  struct Case {
    std::string passphrase;
    bool weak;
  };
  // The limit lies between seven and eight characters: seven77 has seven and is refused, eight
  // spaces pass because blanks are not trimmed, and the last one has eight characters in nine
  // bytes, the a-umlaut taking two.
  for (const auto& c : {Case{"", true}, Case{"seven77", true}, Case{"        ", false}, Case{"sieben\xC3\xA4z", false}}) {
    const auto r = sc::sync_enable(d->engine, c.passphrase);
    // A passphrase long enough goes on to the service, which is asked for the status and the keys.
    if (c.weak) {
      EXPECT_EQ(r.error(), E::WeakPassphrase) << c.passphrase;
    } else {
      EXPECT_TRUE(r || r.error() != E::WeakPassphrase) << c.passphrase;
    }
    // Once a call succeeds, sync is on and the recovery code is used up, so a further call would
    // no longer be testing the passphrase.
    if (r) break;
  }
  EXPECT_EQ(sc::sync_join(d->engine, std::nullopt, std::nullopt).error(), E::WrongSecret);
}

TEST_F(SyncCommands, JoiningNeedsTheRightSecretAndAnAccountThatSyncs) {
  auto a = device("a", "0a0a0a01");
  auto b = device("b", "0b0b0b02");
  EXPECT_EQ(sc::sync_join(b->engine, std::string("whatever1"), std::nullopt).error(), E::NotOn);
  EXPECT_EQ(sc::sync_account_has_sync(b->engine), false);
  enable(*a, "the passphrase");
  // The count is compared after a malformed recovery code, which must be refused without fetching
  // the account's keys.
  const auto keys_before = server.requests("GET", "/sync/keys").size();
  EXPECT_EQ(sc::sync_join(b->engine, std::nullopt, std::string("ABCD-EFGH")).error(), E::InvalidRecoveryCode);
  EXPECT_EQ(server.requests("GET", "/sync/keys").size(), keys_before) << "checked here first";
  EXPECT_EQ(sc::sync_join(b->engine, std::string("wrong passphrase"), std::nullopt).error(), E::WrongSecret);
  EXPECT_EQ(b->status().state, SyncPhase::Off) << "the earlier phase is put back";
  EXPECT_FALSE(b->key_item);
  // Turning sync on again for an account that has it asks to join instead.
  ASSERT_TRUE(sc::sync_recovery_code(b->engine));
  // Device b has its own recovery code by now, so the call gets past NoRecoveryCode and reaches
  // the check of the account.
  EXPECT_EQ(sc::sync_enable(b->engine, "another passphrase").error(), E::JoinRequired);
  auto joined = sc::sync_join(b->engine, std::string("the passphrase"), std::nullopt);
  ASSERT_TRUE(joined);
  EXPECT_EQ(sc::sync_join(b->engine, std::string("the passphrase"), std::nullopt).error(), E::AlreadyOn);
  {
    // A later start compares the item's user with the account and pauses on a mismatch, so joining
    // has to store the user id along with the key.
    auto record = keychain::parse_master_key_record(*b->key_item);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->user_id, kUser);
    EXPECT_EQ(record->key_version, 1u);
  }
  EXPECT_TRUE(b->snapshot().sync.enabled);
}

// The profile refresh after a sign-in learns this device's id; when that refresh failed, turning
// sync on and joining ask for the id themselves instead of answering as if signed out.
TEST_F(SyncCommands, KeyCommandsAskForThisDevicesIdWhileItIsUnknown) {
  auto a = device("a", "0a0a0a01");
  auto b = device("b", "0b0b0b02");
  auto out = device("out", "0c0c0c03");
  for (Device* d : {a.get(), b.get(), out.get()}) d->account.device_id.reset();
  ASSERT_TRUE(sc::sync_recovery_code(a->engine));
  // The lookup is made once and finds nothing, because listed_device_id is not set yet; the
  // command then answers SignedOut. After the id is listed, a second lookup succeeds and the id is
  // kept in the account.
  EXPECT_EQ(sc::sync_enable(a->engine, "the passphrase").error(), E::SignedOut) << "the list names no entry yet";
  EXPECT_EQ(a->device_id_requests, 1);
  a->listed_device_id = "0a0a0a01";
  const std::string code = enable(*a, "the passphrase");
  EXPECT_EQ(a->device_id_requests, 2);
  EXPECT_EQ(a->account.device_id, "0a0a0a01");

  b->listed_device_id = "0b0b0b02";
  ASSERT_TRUE(sc::sync_join(b->engine, std::nullopt, code));
  EXPECT_EQ(b->device_id_requests, 1);
  EXPECT_EQ(b->account.device_id, "0b0b0b02");

  // Signed out: nothing to ask for.
  out->account.user_id.reset();
  out->listed_device_id = "0c0c0c03";
  EXPECT_EQ(sc::sync_join(out->engine, std::string("the passphrase"), std::nullopt).error(), E::SignedOut);
  // The missing user is noticed before the device id is looked up, so the listed id changes
  // nothing.
  EXPECT_EQ(out->device_id_requests, 0);
}

TEST_F(SyncCommands, StartFollowsTheSettingTheAccountAndTheKeyItem) {
  auto a = device("a", "0a0a0a01");
  start_sync(*a->engine);
  EXPECT_EQ(a->status().state, SyncPhase::Off);
  enable(*a);
  // A copy, because the cases below overwrite or clear key_item.
  const std::string key = *a->key_item;
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> item;
    bool refused;
    SyncPhase phase;
    std::optional<SyncFailure> failure;
  };
  // The cases run on one device without a reset between them, so a start has to replace the
  // outcome of the one before. The one that resumes comes last and leaves sync running for the
  // sign-out steps after the loop.
  const Case cases[] = {
      {"signed out", std::nullopt, key, false, SyncPhase::Paused, SyncFailure::SignedOut},
      {"refused", kUser, key, true, SyncPhase::Error, SyncFailure::Keychain},
      {"no item", kUser, std::nullopt, false, SyncPhase::Paused, SyncFailure::KeyMissing},
      {"not JSON", kUser, std::string("{not json"), false, SyncPhase::Paused, SyncFailure::KeyMissing},
      {"another user", std::string("user-2"), key, false, SyncPhase::Paused, SyncFailure::KeyMissing},
      {"resumes", kUser, key, false, SyncPhase::Idle, std::nullopt},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> l(a->m);
      a->account.user_id = c.user;
      a->key_item = c.item;
      a->key_refused = c.refused;
    }
    start_sync(*a->engine);
    EXPECT_EQ(a->status().state, c.phase) << c.name;
    EXPECT_EQ(a->status().error_code, c.failure) << c.name;
    EXPECT_EQ(static_cast<bool>(sync_store(*a->engine)), c.phase == SyncPhase::Idle) << c.name;
    EXPECT_EQ(a->key_item, c.item) << c.name << ": the item stays";
  }
  // After the session ended sync pauses; signing in again resumes with the kept key.
  sc::stop_after_sign_out(*a->engine);
  // The two ways out differ: an ended session reports Revoked and keeps the key, so
  // align_with_account can resume without a passphrase, while sign_out_sync reports SignedOut and
  // removes the key.
  EXPECT_EQ(a->status().error_code, SyncFailure::Revoked);
  EXPECT_TRUE(a->key_item);
  sc::align_with_account(*a->engine);
  EXPECT_EQ(a->status().state, SyncPhase::Idle);
  sc::sign_out_sync(*a->engine);
  EXPECT_EQ(a->status().error_code, SyncFailure::SignedOut);
  EXPECT_FALSE(a->key_item);
}

TEST_F(SyncCommands, StatusJsonAndItsEventOnChangeOnly) {
  SyncStatus s;
  EXPECT_EQ(sync_status_json(s), R"({"state":"off","error_code":null,"last_sync_at":null,"bytes_used":null,)"
                                 R"("bytes_limit":null,"record_count":null,"pending":0,"enabled":false})");
  EXPECT_EQ(last_sync_text(kServerNow), "2026-03-01T11:00:00.000Z");
  // Times before 1970 are clamped to the epoch, so -5 ms gives the zero time instead of a date in
  // 1969.
  EXPECT_EQ(last_sync_text(-5), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(sc::error_json(E::NotOn), "{\"code\":\"not_on\",\"message\":\"Sync is not on for this account yet \u2014 turn it on first.\"}");
  EXPECT_EQ(sc::sync_status(nullptr), SyncStatus{});
  auto d = device("d", "0d0d0d04");
  // Two equal refreshes must give one event. The status also carries the enabled setting, so
  // changing that alone, with phase and failure the same, makes the next refresh send a second
  // event.
  refresh_status(*d->engine, SyncPhase::Paused, SyncFailure::SignedOut);
  refresh_status(*d->engine, SyncPhase::Paused, SyncFailure::SignedOut);
  EXPECT_EQ(d->events.size(), 1u);
  (*d->settings.lock())->sync.enabled = true;
  refresh_status(*d->engine, SyncPhase::Paused, SyncFailure::SignedOut);
  ASSERT_EQ(d->events.size(), 2u);
  EXPECT_NE(d->events.back().find("\"enabled\":true"), std::string::npos);
}

TEST_F(SyncCommands, DisablingWithoutEraseKeepsTheFileAndAFailedEraseChangesNothing) {
  auto a = device("a", "0a0a0a01");
  auto never = sc::sync_disable(a->engine, false);
  ASSERT_TRUE(never);
  EXPECT_EQ(never->state, SyncPhase::Off);
  enable(*a);
  server.fail_next("DELETE", "/sync", 503, 3);
  // The erase on the service has to succeed before anything local is torn down: when it fails, the
  // store stays open and the key item stays.
  EXPECT_EQ(sc::sync_disable(a->engine, true).error(), E::Server);
  EXPECT_TRUE(sync_store(*a->engine)) << "sync goes on";
  EXPECT_TRUE(a->key_item);
  auto off = sc::sync_disable(a->engine, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, SyncPhase::Off);
  EXPECT_TRUE(fs::exists(a->dir / "sync.sqlite"));
  EXPECT_FALSE(a->snapshot().sync.enabled);
}

}  // namespace
}  // namespace vorbellix::sync::engine
