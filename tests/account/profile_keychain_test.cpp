/*
 * Checks how the name of a keychain item follows the running profile, using an in-memory store
 * that outlives each Runtime. Without a scope the plain name is used; under p1 it becomes name#p1.
 * A test picks its profile before it touches scoped items, since a Runtime works for the profile
 * it was built with.
 */
#include "account/profile_keychain.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "fakes/temp_home.hpp"
#include "secrets/keychain.hpp"
#include "secrets/store.hpp"

namespace vorbellix::account {
namespace {

using secrets::MemoryStore;
namespace keychain = secrets::keychain;
using profile_keychain::delete_scoped;
using profile_keychain::get_scoped;
using profile_keychain::set_scoped;

class ProfileKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_shared<MemoryStore>();
    launch();
  }
  // Runs as the profile the files name now, as a launch would.
  void launch() { rt = std::make_shared<Runtime>(profiles::resolve_running_profile(), mem); }
  // Writes an index in which id is the active, signed-in profile, then builds a new Runtime, since
  // the old one still has the earlier profile. The store is kept, so items written before the
  // change stay visible.
  void scope_as(const std::string& id) {
    testing::write_text(home.app_dir() / "profiles.json",
                        R"({"version":1,"active":")" + id + R"(","profiles":[{"id":")" + id +
                            R"(","state":"signedIn","addedAt":"2026-01-01T00:00:00Z"}]})");
    launch();
  }
  testing::TempHome home;
  std::shared_ptr<MemoryStore> mem;
  std::shared_ptr<Runtime> rt;
  const std::string svc{keychain::kService};
};

TEST_F(ProfileKeychain, ScopedNames) {
  ASSERT_TRUE(set_scoped(*rt, "sync.master_key", "k").has_value());
  EXPECT_TRUE(keychain::get(*mem, "sync.master_key").has_value()) << "unscoped profile writes the plain key";
  scope_as("p1");
  ASSERT_TRUE(set_scoped(*rt, "sync.master_key", "k2").has_value());
  EXPECT_EQ(*keychain::get(*mem, "sync.master_key#p1"), "k2");
  // Removal takes the scoped, the plain and the older item, and stops at the first failure.
  ASSERT_TRUE(keychain::set(*mem, "older", "o").has_value());
  const std::string older = "older";
  ASSERT_TRUE(delete_scoped(*rt, "sync.master_key", &older).has_value());
  EXPECT_EQ(mem->size(), 0u);
  ASSERT_TRUE(keychain::set(*mem, "sync.master_key#p1", "a").has_value());
  ASSERT_TRUE(keychain::set(*mem, "sync.master_key", "b").has_value());
  // The scoped item is removed first, so its failure ends the call before the plain one is
  // reached.
  mem->fail_item(MemoryStore::Op::Remove, svc, "sync.master_key#p1", "no");
  EXPECT_FALSE(delete_scoped(*rt, "sync.master_key").has_value());
  EXPECT_TRUE(keychain::get(*mem, "sync.master_key").has_value()) << "the plain item survives";
}

TEST_F(ProfileKeychain, ScopedReadMovesThePlainItem) {
  scope_as("p1");
  ASSERT_TRUE(keychain::set(*mem, "openai", "sk").has_value());
  // The read also moves the item: afterwards openai#p1 holds "sk" and the plain name is gone.
  EXPECT_EQ(*get_scoped(*rt, "openai"), "sk");
  EXPECT_EQ(*keychain::get(*mem, "openai#p1"), "sk");
  EXPECT_FALSE(keychain::get(*mem, "openai").has_value());
}

}  // namespace
}  // namespace vorbellix::account
