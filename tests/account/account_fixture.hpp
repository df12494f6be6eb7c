/*
 * Gives account tests a world where the runtime's outside effects are captured instead of
 * performed. The constructor points the profile folder at the temporary home, the base address at
 * the fake server and the runtime's hooks at lambdas over the members below. The hooks lock m
 * around account, waits and calls, while the runtime's own state has its shared mutex. Tests read
 * through noted, recorded_waits and state, which return copies made under those locks.
 */
#pragma once
// One account test's world: a temporary home, an in-memory secret store, a fake account service
// on 127.0.0.1, a headless shell, a manual clock and a fresh account runtime whose waits are
// recorded instead of slept.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/runtime.hpp"
#include "account/profiles.hpp"
#include "account/session.hpp"
#include "assets/context.hpp"
#include "assets/shell_config.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "platform/headless/shell.hpp"
#include "secrets/store.hpp"

namespace vorbellix::account::test {

using testing::FakeReply;
using testing::FakeServer;
using Json = nlohmann::json;
using std::chrono::milliseconds;

inline constexpr std::int64_t kNow = 1'741'600'000;  // 2025-03-10T09:46:40Z, a Monday

// Base64 with the URL alphabet and no padding. The byte "M" (01001101) gives 010011, "T", and
// leaves 01, which the tail pads to 010000, "Q".
inline std::string b64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Old bits are not cleared: at most 12 are pending, so what shifts out of the 32 is already
    // written, and the mask below hides the rest.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out.push_back(kAlphabet[(acc >> (bits - 6)) & 63]);
      bits -= 6;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// A token whose payload carries "exp" `left` seconds after the test's now.
inline std::string jwt(std::int64_t left, const std::string& tag = "t") {
  // With left at 3600 the payload is {"exp":1741603600}; tag stands in the signature's place, so
  // tokens of equal expiry can still differ.
  return b64url(R"({"alg":"none"})") + "." + b64url(R"({"exp":)" + std::to_string(kNow + left) + "}") + "." + tag;
}

class AccountWorld {
 public:
  explicit AccountWorld(bool enabled = true) {
    data_dir = home.app_dir() / "profiles" / "local";
    std::filesystem::create_directories(data_dir);
    core::paths::set_profile_data_dir(data_dir);
    // kNow is in seconds and the clock in milliseconds; both must name the same instant for the
    // jwt lifetimes to hold.
    clock->set_ms(kNow * 1000);
    ctx->opener = opener;
    account.api_base_url = server.url();
    ctx->hooks.account_settings = [this] {
      std::lock_guard<std::mutex> l(m);
      return account;
    };
    ctx->hooks.wait = [this](const std::stop_token& stop, milliseconds d, WakeUp*) {
      std::lock_guard<std::mutex> l(m);
      waits.push_back(d);
      // With max_waits at 2 the first two waits answer true and the third false, though the third
      // is recorded as well.
      return !stop.stop_requested() && (max_waits < 0 || static_cast<int>(waits.size()) <= max_waits);
    };
    ctx->hooks.set_account_keys = [this](std::optional<std::string> id, std::optional<std::string> email) {
      std::lock_guard<std::mutex> l(m);
      account.user_id = id;
      account.email = email;
      // Pushed directly, because note would lock m a second time on the same thread.
      calls.push_back("account keys");
    };
    ctx->hooks.spawn_account_sync = [this](platform::Shell&) { note("account sync"); };
    ctx->hooks.restart = [this](platform::Shell&) { note("restart"); };
    {
      std::unique_lock<std::shared_mutex> l(ctx->state.m);
      ctx->state.value.enabled = enabled;
    }
    // The application context is made once per process: unpacking it is the slow part.
    static const assets::AppContext app_context = *assets::generate_context(std::make_shared<const assets::AssetProvider>());
    platform::headless::HeadlessShellBuilder builder;
    shell = *builder.build_headless(assets::shell_config(app_context));
  }

  ~AccountWorld() {
    // The hooks capture this, and calls, waits and m are destroyed before ctx, so the tasks are
    // stopped while those still exist.
    ctx->tasks.stop_all();
    core::paths::set_profile_data_dir(std::nullopt);
  }

  // Resolves the running profile again from the files, as the next launch would.
  void resolve_running_profile() { ctx->profile = profiles::resolve_running_profile(); }

  void note(std::string what) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(std::move(what));
  }
  std::vector<std::string> noted() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
  std::vector<milliseconds> recorded_waits() {
    std::lock_guard<std::mutex> l(m);
    return waits;
  }

  // Puts the same user in three places: the secret store, the settings and the runtime state.
  // Tokens go into the JSON unescaped, so they must hold no quotes or backslashes.
  void sign_in_as(const std::string& id, const std::string& email, const std::string& access, const std::string& refresh) {
    // Setup only: the memory store fails a write only when a test arms it to.
    (void)store->write("com.brindlet.vorbellix", "account", R"({"access":")" + access + R"(","refresh":")" + refresh + R"("})");
    {
      std::lock_guard<std::mutex> l(m);
      account.user_id = id;
      account.email = email;
    }
    std::unique_lock<std::shared_mutex> l(ctx->state.m);
    store_approved_sign_in(ctx->state.value, ApiUser{.id = id, .email = email});
  }

  std::vector<Json> payloads(std::string_view event) const {
    std::vector<Json> out;
    for (const auto& e : shell->events())
      if (e.event == event) out.push_back(e.payload);
    return out;
  }

  std::optional<std::string> item(const std::string& name) {
    auto r = store->read("com.brindlet.vorbellix", name);
    // A failed read and an absent entry both come back as nullopt.
    return r && *r ? std::optional<std::string>(**r) : std::nullopt;
  }

  AccountState state() {
    std::shared_lock<std::shared_mutex> l(ctx->state.m);
    return ctx->state.value;
  }

  testing::TempHome home;
  std::filesystem::path data_dir;
  FakeServer server;
  std::shared_ptr<secrets::MemoryStore> store = std::make_shared<secrets::MemoryStore>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<platform::headless::RecordingUrlOpener> opener = std::make_shared<platform::headless::RecordingUrlOpener>();
  // Declared after store and clock, which it takes, and built before the constructor body sets the
  // profile folder.
  std::shared_ptr<Runtime> ctx = std::make_shared<Runtime>(profiles::resolve_running_profile(), store, clock);
  std::shared_ptr<platform::headless::HeadlessShell> shell;
  std::mutex m;
  settings::Account account;
  std::vector<milliseconds> waits;
  int max_waits = -1;  // waits after this many answer "stop"
  std::vector<std::string> calls;
};

}  // namespace vorbellix::account::test
