#pragma once
// A temporary home whose models folder holds empty files at catalog paths, each remembered as checked
// so that it counts as downloaded: plans and engine choices are tested without weights. Each test has
// speech engines of its own (cache slots, classifier slot), which start empty.
#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

#include "fakes/temp_home.hpp"
#include "models/integrity.hpp"
#include "models/registry.hpp"
#include "stt/langid.hpp"
#include "stt/language_engines.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/speech_engines.hpp"

namespace vorbellix::stt::testing {

// Empty files at every path of the entry.
inline void install_model(std::string_view id) {
  const auto* model = models::registry::find_model(id);
  ASSERT_NE(model, nullptr) << id;
  for (const auto& path : models::registry::model_dir(*model)) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path).flush();
    models::integrity::Record().remember_checked(path);
  }
}

class InstalledModels : public ::testing::Test {
 protected:
  void TearDown() override { qwen_gave_way_logged() = false; }

  static void install(std::string_view id) { install_model(id); }

  static const models::registry::CatalogModel* model(std::string_view id) { return models::registry::find_model(id); }

  vorbellix::testing::TempHome home;
  SpeechEngines speech;
};

}  // namespace vorbellix::stt::testing
