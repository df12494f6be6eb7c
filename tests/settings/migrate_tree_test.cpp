// A migrated document must read as a tree.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "settings/migrate.hpp"
#include "settings/settings.hpp"

namespace vorbellix::settings {
namespace {

TEST(MigrateTree, FactoryTreeStampedOldMigratesAndReads) {
  for (std::uint32_t version : {0u, 16u, 30u}) {
    Json value = settings_to_json_value(default_settings());
    // Only the stamp is old: the body already has the current shape, so the migration steps run
    // from 0, 16 or 30 must also cope with fields that are there already and still end at 31.
    value["schema_version"] = version;
    auto out = migrate::migrate(std::move(value));
    ASSERT_TRUE(out) << out.error().message();
    auto tree = settings_from_value(*out);
    ASSERT_TRUE(tree) << version << ": " << tree.error().message();
    EXPECT_EQ(tree->schema_version, 31u);
  }
}

}  // namespace
}  // namespace vorbellix::settings
