// Reading record rows by a fixed condition, and the order dirty rows are pushed in.
#include "sync/select.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::sync::engine {
namespace {

// Checks that a fixed clause returns record rows in insertion order, and that the push sort ranks
// rows by kind before creation time. A fresh store is opened for each test; one helper inserts
// rows and the other reads them back as ids. Both helpers take the connection lock for themselves,
// so the tests lock the connection directly only after their last helper call.
struct Select : ::testing::Test {
  // Declared ahead of the store, so the temporary home exists when the store opens and outlives it
  // on teardown.
  testing::TempHome home;
  StoreHandle store = *open_sync_store(std::make_shared<core::ManualClock>(), std::vector<std::uint8_t>(32, 3), 1,
                                       std::string("0a1b2c3d"), false);
  void add(const std::string& id, const std::string& kind, std::optional<std::int64_t> created, bool dirty = true) {
    auto row = new_record_row(id, kind, "1700000000000-0000-0a1b2c3d");
    row.created_ms = created;
    row.dirty = dirty;
    auto conn = store->connection().lock();
    ASSERT_TRUE(insert_record(**conn, row));
  }
  std::vector<std::string> ids(std::string_view clause) {
    auto conn = store->connection().lock();
    auto rows = select_records(**conn, clause);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.record_id);
    return out;
  }
};

TEST_F(Select, ClausesSelectInRowidOrderAndParametersAreRefused) {
  add("c", "note", 1);
  add("a", "pref", 2, false);
  add("b", "meeting", 3);
  EXPECT_EQ(ids(kEveryRowClause), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(ids(kDirtyClause), (std::vector<std::string>{"c", "b"}));
  EXPECT_TRUE(ids(kPendingClause).empty());
  auto conn = store->connection().lock();
  // The clause names a parameter, but the call has no argument to bind to it, so it must fail
  // rather than match nothing.
  auto refused = select_records(**conn, "WHERE record_id = ?1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, db::DbErrorKind::ParameterCount);
}

TEST_F(Select, PushOrderPutsPreferencesFirstAndDictationsLast) {
  add("dictation-old", "dictation", 1);
  add("note-new", "note", 500);
  add("meeting", "meeting", 10);
  add("project", "project", 10);
  add("pref-1", "pref", std::nullopt);
  add("pref-2", "pref", 0);
  add("todo", "todo", 5);
  add("mystery", "whiteboard", -5);
  add("term", "term", 1);
  add("mode-mac", "mode_platform", 1);
  add("mode", "mode", 9);
  auto conn = store->connection().lock();
  auto rows = *select_records(**conn, kDirtyClause);
  sort_for_push(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.record_id);
  // Kind outranks time: mode (9) precedes mode-mac (1), and the unknown kind follows note-new
  // (500) despite its time of -5. The two preferences tie and keep their insertion order.
  EXPECT_EQ(order, (std::vector<std::string>{"pref-1", "pref-2", "mode", "mode-mac", "term", "project", "meeting", "todo",
                                             "note-new", "mystery", "dictation-old"}));
  // A missing creation time counts as 0, which is why pref-1 ties with pref-2.
  EXPECT_EQ(push_order_key(rows.front()), (std::pair<int, std::int64_t>{0, 0}));
}

}  // namespace
}  // namespace vorbellix::sync::engine
