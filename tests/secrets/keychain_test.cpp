/*
 * Checks the keychain functions and the stores beneath them. One shared contract runs against the
 * in-memory store and, when the environment asks for it, against the real keyring daemon. The
 * fixture tests inject failures into an in-memory store to pin error texts, moves from older names
 * and the takeover of a predecessor's items. Tests that need a particular session bus skip
 * themselves unless their environment variable is present, since the bus address belongs to the
 * whole process.
 */
#include "secrets/keychain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "secrets/store.hpp"

namespace vorbellix::secrets {
namespace {

using keychain::KeychainError;
namespace fs = std::filesystem;

// Runs the store contract against `s`.
void run_contract(SecretStore& s) {
  const std::string svc(keychain::kService);
  // The clock's tick count varies the name between runs, so that on a real keyring an item left by
  // an interrupted run does not normally spoil the first lookup, which must find nothing.
  const std::string name = "contract." + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  auto missing = keychain::get(s, name);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no API key stored for " + name);
  EXPECT_TRUE(keychain::del(s, name).has_value()) << "delete of a missing item succeeds";
  // The value holds a two-byte UTF-8 character and a space, so a store that mangles non-ASCII
  // bytes or cuts at blanks fails here.
  ASSERT_TRUE(keychain::set(s, name, "sk-\xC3\xA9 one").has_value());
  EXPECT_EQ(*keychain::get(s, name), "sk-\xC3\xA9 one");
  ASSERT_TRUE(keychain::set(s, name, "two").has_value());
  EXPECT_EQ(*keychain::get(s, name), "two");
  auto names = s.list_names(svc);
  // Counts this one name instead of comparing the whole listing, because a real keyring may hold
  // other items under the same service.
  EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << "a second set replaces, it does not add";
  // Moving from an older name.
  const std::string old = name + ".old";
  ASSERT_TRUE(keychain::set(s, old, "legacy").has_value());
  // The new name has no item yet, so the value comes from the older one, is written under the new
  // name and is then removed from the old. The two lookups below check both halves of that move.
  EXPECT_EQ(*keychain::get_migrating(s, name + ".new", {old}), "legacy");
  EXPECT_EQ(*keychain::get(s, name + ".new"), "legacy");
  EXPECT_EQ(keychain::get(s, old).error().kind, KeychainError::Kind::NotFound);
  // Leaves a real keyring without the contract's items. The older name needs no delete here, as
  // the move has already removed it.
  EXPECT_TRUE(keychain::del(s, name).has_value());
  EXPECT_TRUE(keychain::del(s, name + ".new").has_value());
  EXPECT_EQ(keychain::get(s, name).error().kind, KeychainError::Kind::NotFound);
}

TEST(MemoryStoreContract, Operations) {
  auto mem = std::make_shared<MemoryStore>();
  run_contract(*mem);
}

TEST(SecretServiceContract, Operations) {
  if (!std::getenv("VX_SECRET_SERVICE")) GTEST_SKIP() << "runs inside with-keyring.sh";
  auto real = std::make_shared<SecretServiceStore>();
  run_contract(*real);
  // One get is a constant number of calls; time it for the record.
  ASSERT_TRUE(keychain::set(*real, "bench.item", "x").has_value());
  const auto t0 = std::chrono::steady_clock::now();
  // The total is divided by 20 below: 5000 us for the loop prints as 250 us for one get. No limit
  // is asserted, so a slow daemon cannot fail the test.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(keychain::get(*real, "bench.item").has_value());
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("one get against the keyring daemon: %.0f us\n", us / 20.0);
}

// Run by CTest in a process whose session bus address leads nowhere.
TEST(NoSecretService, EveryCallIsAnAccessError) {
  if (!std::getenv("VX_NO_SECRET_SERVICE")) GTEST_SKIP() << "run with a session bus that does not answer";
  SecretServiceStore real;
  auto r = keychain::get(real, "anything");
  ASSERT_FALSE(r.has_value());
  // The kind has to be Access and not NotFound, or an unreachable keyring would look like a key
  // that was never stored.
  EXPECT_EQ(r.error().kind, KeychainError::Kind::Access);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text after the prefix is left open.
  EXPECT_EQ(r.error().message().rfind("the keyring refused access: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(keychain::set(real, "anything", "x").has_value());
}

// Run by CTest in a process of its own: the session bus is a socket that takes the connection
// and never answers, as a bus (or a keyring dialog) that hangs would.
TEST(SilentSecretService, WaitingCallsEndWhenTheWaitsAreCancelledAndLaterCallsStillRun) {
  if (!std::getenv("VX_SILENT_BUS")) GTEST_SKIP() << "run by CTest in a process of its own";
  testing::TempHome home;
  const std::string path = (home.root() / "silent-bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit the fixed array, hence strictly less: with the 108
  // bytes Linux gives, 107 characters are the most. Being fatal, the check ends the test before
  // the copy could overrun.
  ASSERT_LT(path.size(), sizeof un.sun_path);
  std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&un), sizeof un), 0);
  // Nothing ever accepts. The kernel completes connections into the backlog by itself, so a client
  // connects successfully and then waits for a reply that does not come.
  ASSERT_EQ(::listen(listener, 16), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  // Made only after the bus address has been set, so that whatever connection it opens goes to the
  // silent socket.
  auto real = std::make_shared<SecretServiceStore>();
  const std::string svc(keychain::kService);
  // Turns every operation into the same shape, a failure text or none, so that one loop can run
  // calls whose results differ in type.
  struct Row {
    const char* name;
    std::function<std::optional<std::string>()> call;  // the failure text; none on success
  };
  auto failure = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().text;
  };
  const std::vector<Row> rows = {
      {"a read", [&] { return failure(real->read(svc, "anything")); }},
      {"a listing", [&]() -> std::optional<std::string> {
         // A listing has no failure of its own: nothing listed is what a cancelled one gives.
         return real->list_names(svc).empty() ? std::optional<std::string>("nothing") : std::nullopt;
       }},
      {"a write on a thread that lets quitting cut it", [&] {
         // The guard is created inside the call, so it exists on the thread that makes the write
         // and lasts just as long as that write. The read and listing rows are cancelled without
         // one.
         const CancelAtQuit cancellable;
         return failure(real->write(svc, "anything", "x"));
       }},
      {"a removal on a thread that lets quitting cut it", [&] {
         const CancelAtQuit cancellable;
         return failure(real->remove(svc, "anything"));
       }},
  };
  // Keeps the text of the first row, a cancelled read, so that the read at the end is compared
  // with its own kind.
  std::optional<std::string> first_failure;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The flag is polled from the test thread while the caller runs, so it is atomic. The result
    // is a plain optional: it is written before the flag is set and read only after the join.
    std::atomic<bool> done{false};
    std::optional<std::string> got;
    std::thread caller([&] {
      got = row.call();
      done = true;
    });
    // A cancel that comes before the call has begun its wait finds nothing to end, so it is sent
    // until the call is over.
    const bool ended = vorbellix::testing::poll_until(std::chrono::seconds(60), [&] {
      if (done) return true;
      real->cancel_waits();
      return false;
    }, std::chrono::milliseconds(20));
    if (!ended) ::shutdown(listener, SHUT_RDWR);
    // The join has to come before the fatal checks: they return from the test, and destroying a
    // thread that is still joinable terminates the process.
    caller.join();
    ASSERT_TRUE(ended) << "the call was still waiting a minute after the cancel";
    ASSERT_TRUE(got.has_value()) << "a cancelled call is a failure";
    if (!first_failure) first_failure = got;
  }
  // With nobody listening any more, a later read fails on its own account, not as cancelled.
  ::close(listener);
  ::unlink(path.c_str());
  // Uses the same store that was cancelled repeatedly above. If a cancel stuck to the store, this
  // read would give the cancelled text again and the comparison below would fail.
  const auto later = real->read(svc, "anything");
  ASSERT_FALSE(later.has_value());
  EXPECT_NE(later.error().text, *first_failure);
}

// Each test gets its own temporary home and empty store, so armed failures and stored items cannot
// leak from one test into the next.
class Keychain : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_shared<MemoryStore>();
  }
  testing::TempHome home;
  std::shared_ptr<MemoryStore> mem;
  const std::string svc{keychain::kService};
};

TEST_F(Keychain, InjectedFailuresAndTheirTexts) {
  // Arms the next single read whatever its name, whereas the item failure further down is tied to
  // one name: writing b is refused while writing c still works.
  mem->fail_next(MemoryStore::Op::Read, 1, "user interaction is not allowed");
  auto r = keychain::get(*mem, "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the keyring refused access: user interaction is not allowed");
  EXPECT_EQ(KeychainError::empty_key().message(), "an API key cannot be empty");
  mem->fail_item(MemoryStore::Op::Write, svc, "b", "locked");
  EXPECT_EQ(keychain::set(*mem, "b", "x").error().message(), "the keyring refused access: locked");
  EXPECT_TRUE(keychain::set(*mem, "c", "x").has_value());
}

TEST_F(Keychain, MigratingReadRules) {
  ASSERT_TRUE(keychain::set(*mem, "cur", "new").has_value());
  ASSERT_TRUE(keychain::set(*mem, "old1", "old").has_value());
  EXPECT_EQ(*keychain::get_migrating(*mem, "cur", {"old1"}), "new");
  EXPECT_TRUE(keychain::get(*mem, "old1").has_value()) << "both present: the older item is left alone";

  ASSERT_TRUE(keychain::set(*mem, "second", "s").has_value());
  // Older names are tried in the order given: "none" has no item and is passed over, "second"
  // supplies the value. When all are missing, the error names the wanted item, not the older ones.
  EXPECT_EQ(*keychain::get_migrating(*mem, "x", {"none", "second"}), "s");
  EXPECT_EQ(*keychain::get(*mem, "x"), "s");
  EXPECT_EQ(keychain::get_migrating(*mem, "y", {"none", "none2"}).error().message(), "no API key stored for y");

  // A move that cannot be written still answers and keeps the older item.
  ASSERT_TRUE(keychain::set(*mem, "o", "v").has_value());
  // The older item is removed only after the new one is written, so a refused write costs nothing
  // and the move can be tried again.
  mem->fail_item(MemoryStore::Op::Write, svc, "z", "denied");
  core::log::Capture cap;
  EXPECT_EQ(*keychain::get_migrating(*mem, "z", {"o"}), "v");
  EXPECT_TRUE(keychain::get(*mem, "o").has_value());
  EXPECT_TRUE(cap.contains(core::log::Level::Warn, "keychain: could not move o yet: the keyring refused access: denied"));
  // An access failure on the older name is the answer.
  mem->fail_item(MemoryStore::Op::Read, svc, "o", "boom");
  // "w" is merely missing, so the search goes on to "o", whose refusal is returned. Reporting
  // NotFound would claim there is no key when one could not be read.
  EXPECT_EQ(keychain::get_migrating(*mem, "w", {"o"}).error().kind, KeychainError::Kind::Access);
}

TEST_F(Keychain, PredecessorTakeoverNeverOverwrites) {
  const std::string old(keychain::kPredecessorService);
  ASSERT_TRUE(mem->write(old, "groq", "g-old").has_value());
  ASSERT_TRUE(mem->write(old, "openai", "o-old").has_value());
  ASSERT_TRUE(mem->write(old, "broken", "x").has_value());
  ASSERT_TRUE(keychain::set(*mem, "openai", "o-mine").has_value());
  mem->fail_item(MemoryStore::Op::Read, old, "broken", "bad data");
  core::log::Capture cap;
  // Of the three items one is copied, one already has a value under the current service and one
  // cannot be read, so the count is 1. The unreadable one is logged and does not stop the others.
  EXPECT_EQ(keychain::copy_predecessor_items(*mem).copied, 1u);
  EXPECT_EQ(*keychain::get(*mem, "groq"), "g-old");
  EXPECT_EQ(*keychain::get(*mem, "openai"), "o-mine");
  EXPECT_TRUE(cap.contains(core::log::Level::Warn, "keychain: could not read Quenderbrook's entry for broken: bad data"));
  // The arrow passes through the result of the read to the optional inside it, which tells whether
  // the item exists.
  EXPECT_TRUE(mem->read(old, "groq")->has_value()) << "the predecessor's items stay";
}

TEST_F(Keychain, APredecessorTakeoverIsCutShortOnlyByAFailureWhileQuitting) {
  struct Case {
    const char* name;
    bool has_items;
    bool read_fails;
    bool quitting;
    std::size_t copied;
    bool cut_short;
  };
  // Being cut short takes both a stop request and a sign of lost work, either a failed read or an
  // empty listing. An empty listing counts because a cancelled one also returns nothing and cannot
  // be told apart.
  const std::vector<Case> cases = {
      {"all copied while running", true, false, false, 1, false},
      {"all copied though quitting came meanwhile", true, false, true, 1, false},
      {"a failed read while running is only logged", true, true, false, 0, false},
      {"a failed read while quitting", true, true, true, 0, true},
      {"nothing listed while running", false, false, false, 0, false},
      {"nothing listed while quitting", false, false, true, 0, true},
  };
  const std::string old(keychain::kPredecessorService);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that neither copies nor armed failures carry over from the
    // case before.
    mem = std::make_shared<MemoryStore>();
    if (c.has_items) {
      ASSERT_TRUE(mem->write(old, "groq", "g-old").has_value());
    }
    if (c.read_fails) mem->fail_item(MemoryStore::Op::Read, old, "groq", "cancelled");
    std::stop_source quit;
    // The stop is requested before the takeover begins, yet the second case still copies its item:
    // the request alone does not end the work.
    if (c.quitting) quit.request_stop();
    const auto takeover = keychain::copy_predecessor_items(*mem, quit.get_token());
    EXPECT_EQ(takeover.copied, c.copied);
    EXPECT_EQ(takeover.cut_short, c.cut_short);
  }
}

}  // namespace
}  // namespace vorbellix::secrets
