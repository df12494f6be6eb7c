#pragma once
// A fake speech service on 127.0.0.1 and an in-memory keychain for the cloud engine tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/fake_server.hpp"
#include "fakes/launched_profile.hpp"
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
  vorbellix::testing::LaunchedProfile launched{store};
  vorbellix::testing::FakeServer server;
};

}  // namespace vorbellix::stt::cloud::testing
