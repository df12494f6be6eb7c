// The edit watch of a delivered dictation over the fake desktop and a real history.sqlite.
#include "app/internal/edit_watch.hpp"

#include <gtest/gtest.h>

#include "app/internal/background_tasks.hpp"
#include "app/internal/insertion.hpp"
#include "app/shell_fixture.hpp"
#include "core/clock.hpp"
#include "core/main_loop.hpp"
#include "db/query.hpp"
#include "fakes/temp_home.hpp"
#include "platform/headless/desktop.hpp"

namespace vorbellix::app {
namespace {

namespace observe = dictionary::observe;

// Both members are nullopt for a NULL column and also when the entry cannot be read, so an
// expected Row{} means that the watch wrote nothing to the entry.
struct Row {
  std::optional<std::string> edited;
  std::optional<std::string> corrections;
  bool operator==(const Row&) const = default;
};

class EditWatchApp : public ::testing::Test {
 protected:
  // The order matters: the shell manages the state before app_state() looks it up, and the history
  // is open before insert_entry() dereferences it.
  void SetUp() override {
    core::MainLoop::init();
    shell_ = vorbellix::testing::headless_shell();
    manage_state(*shell_, std::make_shared<AppState>(settings::default_settings()));
    state_ = &app_state(*shell_);
    open_history(*state_);
    if (auto g = state_->windows.app_handle.lock()) **g = shell_.get();
    install_desktop(*state_, fake_->desktop());
    entry_id_ = insert_entry();
  }

  // The id is read under the same history lock as the insert, so no other insert made under that
  // lock can come between the two.
  std::int64_t insert_entry() {
    auto g = state_->history.lock();
    auto& conn = (**g)->conn;
    EXPECT_TRUE(db::execute(conn, "INSERT INTO entries (created_at, raw_text) VALUES ('2026-12-16T05:00:00+00:00', 'x')"));
    return conn.last_insert_rowid();
  }
  Row stored() {
    auto g = state_->history.lock();
    auto r = db::query_one((**g)->conn, "SELECT edited_text, corrections FROM entries WHERE id = ?1", {entry_id_},
                           [](const db::Row& row) {
                             return Row{row.get<std::optional<std::string>>(0).value_or(std::nullopt),
                                        row.get<std::optional<std::string>>(1).value_or(std::nullopt)};
                           });
    return r && *r ? **r : Row{};
  }
  // Counts since the shell was made, so a test that runs several watches compares the number
  // before and after each one.
  std::size_t suggestion_events() {
    std::size_t n = 0;
    for (const auto& e : shell_->events()) n += e.event == observe::kSuggestionsEvent && e.payload.is_null();
    return n;
  }

  vorbellix::testing::TempHome home_;
  std::shared_ptr<platform::headless::HeadlessShell> shell_;
  AppState* state_ = nullptr;
  std::shared_ptr<platform::headless::FakeDesktop> fake_ = platform::headless::FakeDesktop::make();
  // The id 42 is the one the insertion records below carry. This member and the next are
  // initialized from fake_, so they have to stay declared after it.
  platform::headless::FakeApp& notes_ = fake_->add_app(42, "com.example.notes", "Notes");
  std::shared_ptr<platform::headless::FakeElement> field_ = fake_->add_field(notes_, "");
  std::int64_t entry_id_ = 0;
};

TEST_F(EditWatchApp, ReReadOutcomesReachTheHistoryRow) {
  // The record holds the pasted text, what stood before and after it in the field, and the process
  // that got it. A case's field decides what a re-read finds between the two surroundings.
  const inject::LastInsertion record{"please deploy it on kubernetis today", "Hi team, ", " Thanks!", 42};
  const std::string fixed = R"([{"from":"kubernetis","to":"Kubernetes","strong":true}])";
  struct Case {
    const char* name;
    std::string field;
    bool password;
    bool other_app_in_front;
    bool history_open;
    Row row;
    std::size_t events;
  };
  const Case cases[] = {
      {"one word fixed", "Hi team, please deploy it on Kubernetes today Thanks!", false, false, true,
       Row{"please deploy it on Kubernetes today", fixed}, 1},
      {"reworded without a correction", "Hi team, please ship it to the cluster today Thanks!", false, false, true,
       Row{}, 0},
      {"left as pasted", "Hi team, please deploy it on kubernetis today Thanks!", false, false, true, Row{}, 0},
      {"the text before it is gone", "please deploy it on Kubernetes today Thanks!", false, false, true, Row{}, 0},
      {"a password field", "Hi team, please deploy it on Kubernetes today Thanks!", true, false, true, Row{}, 0},
      {"another application in front", "Hi team, please deploy it on Kubernetes today Thanks!", false, true, true,
       Row{}, 0},
      {"no history open: announced all the same", "Hi team, please deploy it on Kubernetes today Thanks!", false,
       false, false, Row{}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry_id_ = insert_entry();
    field_->value = c.field;
    // Set in each case, also to the empty subrole, because the field is shared and would otherwise
    // stay a password field for the cases that follow.
    field_->subrole = c.password ? "AXSecureTextField" : "";
    // The record names process 42, so 7 in front means that the application the text went to is no
    // longer the one being looked at.
    fake_->bring_to_front(c.other_app_in_front ? std::optional<std::int32_t>(7) : std::optional<std::int32_t>(42));
    std::optional<history::HistoryDb> parked;
    if (!c.history_open) {
      auto g = state_->history.lock();
      // Moves the open database out and leaves nullopt behind. The guard ends with this block, so
      // the watch can take the history lock itself.
      parked = std::exchange(**g, std::nullopt);
    }
    const std::size_t events_before = suggestion_events();
    auto clock = std::make_shared<core::ManualClock>();
    auto [sender, receiver] = observe::stop_channel();
    auto hooks = edit_watch_hooks(*state_, record, entry_id_, std::move(receiver), {});
    // Replaces the real wait: the clock jumps by the time asked for and the wait reports a
    // timeout, so the watch runs through its whole schedule at once and is not stopped early.
    hooks.wait = [&](std::chrono::milliseconds limit) {
      clock->advance(limit);
      return observe::StopReceiver::Signal::TimedOut;
    };
    observe::watch_edits(hooks, record.text, *clock);
    // The database goes back before stored() runs, since that dereferences the optional without
    // asking whether it is set.
    if (parked) {
      auto g = state_->history.lock();
      **g = std::move(parked);
    }
    EXPECT_EQ(stored(), c.row);
    EXPECT_EQ(suggestion_events() - events_before, c.events);
  }
}

TEST_F(EditWatchApp, TheNextDictationEndsTheWatchAfterOneLastRead) {
  EXPECT_TRUE(edit_watch_allowed(settings::default_settings()));
  struct Gate {
    const char* name;
    void (*change)(settings::Settings&);
  };
  const Gate gates[] = {{"learning off", [](settings::Settings& s) { s.dictionary.learn_from_edits = false; }},
                        {"privacy mode", [](settings::Settings& s) { s.privacy.privacy_mode = true; }},
                        {"history off", [](settings::Settings& s) { s.history.enabled = false; }}};
  for (const Gate& g : gates) {
    // Each gate starts from fresh defaults, which allow the watch, so a refusal comes from that
    // one setting alone.
    auto s = settings::default_settings();
    g.change(s);
    EXPECT_FALSE(edit_watch_allowed(s)) << g.name;
  }

  // The corrected text is in the field before the first watch starts, so the last read after the
  // stop already finds the edit.
  field_->value = "Hi team, please deploy it on Kubernetes today Thanks!";
  start_edit_watch(*state_, {"please deploy it on kubernetis today", "Hi team, ", " Thanks!", 42}, entry_id_);
  // A second delivery closes the first watch's channel; the first ends without a read.
  start_edit_watch(*state_, {"please deploy it on kubernetis today", "Hi team, ", " Thanks!", 42}, entry_id_);
  pipeline::stop_edit_watch(*state_);
  if (auto g = state_->dictation.edit_watch_stop.lock()) {
    EXPECT_EQ(**g, nullptr);
  }
  // The watch reads on this thread: run the main loop until its row is written (or give up).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stored().edited && std::chrono::steady_clock::now() < give_up) core::MainLoop::get()->iterate(false);
  // The workers end before the checks, so none of them still uses the state when the row and the
  // events are compared.
  state_->workers.join();
  EXPECT_EQ(stored(), (Row{"please deploy it on Kubernetes today",
                           R"([{"from":"kubernetis","to":"Kubernetes","strong":true}])"}));
  // Two watches were started on the same entry, yet one announcement is expected: the replaced
  // watch contributes none.
  EXPECT_EQ(suggestion_events(), 1u);
}

}  // namespace
}  // namespace vorbellix::app
