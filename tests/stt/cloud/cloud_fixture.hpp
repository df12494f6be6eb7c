#pragma once
// A fake speech service on 127.0.0.1 and an in-memory keychain for the cloud engine tests; the
// engines read their keys through `keys`, which hands out a runtime over that keychain.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "account/runtime_source.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "secrets/keychain.hpp"
#include "secrets/store.hpp"
#include "stt/engine.hpp"

namespace vorbellix::stt::cloud::testing {

class CloudEngineTest : public ::testing::Test {
 protected:
  // Stores the API key of a bare provider id ("openai").
  void store_key(const std::string& bare_id, const std::string& key) {
    ASSERT_TRUE(secrets::keychain::set(*store, bare_id, key).has_value());
  }

  static AudioClip clip(std::size_t samples = 1600, std::uint32_t rate = 16000) {
    AudioClip c;
    c.samples.assign(samples, 0.25f);
    c.sample_rate = rate;
    c.duration_ms = static_cast<std::uint32_t>(samples * 1000 / rate);
    return c;
  }

  vorbellix::testing::TempHome home;
  std::shared_ptr<secrets::MemoryStore> store = std::make_shared<secrets::MemoryStore>();
  std::shared_ptr<account::Runtime> runtime =
      std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), store);
  account::RuntimeSource keys = [rt = runtime] { return rt; };
  vorbellix::testing::FakeServer server;
};

}  // namespace vorbellix::stt::cloud::testing
