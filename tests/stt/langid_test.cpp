/*
 * Exercises the spoken-language classifier from label spelling and least audio up to runs on a
 * generated model file. A plan carries a handle to the classifier; the handle loads the model on
 * first use, keeps it for later runs and can be unloaded. Failures give an empty result and a
 * logged warning, so the tests capture the log along with the answer.
 */
#include "stt/langid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/log.hpp"
#include "fixtures/generated.hpp"
#include "installed_models.hpp"
#include "stt/model_plan.hpp"
#include "stt/route.hpp"

namespace vorbellix::stt {
namespace {

namespace reg = models::registry;

// A steady sine of about 178 Hz at 16 kHz, the same on every run and well inside the range from -1
// to 1.
std::vector<float> tone(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  return out;
}

bool warned_about(const core::log::Capture& logs, std::string_view text) {
  for (const auto& r : logs.records())
    if (r.level == core::log::Level::Warn && r.message.find(text) != std::string::npos) return true;
  return false;
}

TEST(LangId, LabelsAndLeastSamples) {
  struct LabelRow {
    const char* label;
    const char* expected;
  };
  for (const auto& row : std::vector<LabelRow>{{"iw", "he"}, {"jw", "jv"}, {"he", "he"}, {"en", "en"}})
    EXPECT_EQ(langid_label(row.label), row.expected) << row.label;

  struct Row {
    const char* name;
    std::int64_t min_ms;
    std::uint64_t rate;
    std::size_t expected;
  };
  // Samples are milliseconds times rate over 1000: 500 * 16000 / 1000 = 8000. The rate of
  // 3,000,000,000 exceeds 2,147,483,647 and is replaced by 16000, and the result never drops below
  // 1.
  const std::vector<Row> rows = {
      {"500 ms at 16 kHz", 500, 16000, 8000},
      {"a rate beyond i32 counts as 16 kHz", 500, 3'000'000'000ull, 8000},
      {"a negative minimum is no minimum, yet one sample is needed", -20, 16000, 1},
      {"8 kHz", 250, 8000, 2000},
  };
  for (const auto& row : rows) EXPECT_EQ(langid_min_samples(row.min_ms, row.rate), row.expected) << row.name;
}

// Having no classifier is an ordinary state, so unlike a failed load it leaves no warning.
TEST(LangId, APlanWithoutTheClassifierAnswersNothing) {
  core::log::Capture logs;
  EXPECT_FALSE(identify_language(ModelPlan{}, tone(16000)));
  EXPECT_TRUE(logs.records().empty());
}

using LangIdOnDisk = testing::InstalledModels;

TEST_F(LangIdOnDisk, FailuresAreLoggedAndGiveNothing) {
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const char* warning;
  };
  const std::vector<Row> rows = {
      {"missing file", std::nullopt, "language identification failed: model clf is not downloaded"},
      {"not a model", std::string("not a whisper model"), "language identification failed: provider error: could not load clf: "},
  };
  for (const auto& row : rows) {
    const auto path = home.root() / "clf.bin";
    std::filesystem::remove(path);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the handle opens the file.
    if (row.content) std::ofstream(path) << *row.content;
    LangIdHandle handle(path);
    core::log::Capture logs;
    EXPECT_FALSE(identify_with(handle, tone(16000))) << row.name;
    EXPECT_TRUE(warned_about(logs, row.warning)) << row.name;
    // A failed load must leave the slot empty. The lock is a temporary and is released when the
    // statement ends.
    EXPECT_FALSE(**handle.loaded.lock()) << row.name;
  }
}

TEST_F(LangIdOnDisk, IdentifiesOnAGeneratedModel) {
  const auto generated = tests::fixtures::whisper_model();
  ASSERT_TRUE(generated) << generated.error().text;
  const auto* entry = reg::find_model("lang-id-voxlingua107-ecapa");
  const auto target = reg::model_path(*entry);
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(*generated, target);
  // The plan offers the classifier only if its file stands at the catalog path and is remembered
  // as checked, so both steps come before plan_models.
  speech.checked->remember_checked(target);

  const ModelPlan plan = plan_models(speech, settings::Settings{}, std::nullopt);
  ASSERT_NE(plan.langid, nullptr);
  core::log::Capture logs;
  // One sample short of the 500 ms minimum, 8000 samples at 16 kHz.
  EXPECT_FALSE(identify_language(plan, tone(7999))) << "below the least audio";
  EXPECT_TRUE(logs.records().empty()) << "too little audio is not logged";

  const auto result = identify_language(plan, tone(8000));
  ASSERT_TRUE(result);
  ASSERT_NE(result->labels, nullptr);
  EXPECT_EQ(result->scores.size(), result->labels->size());
  EXPECT_EQ(result->names->size(), result->labels->size());
  EXPECT_EQ(result->analysed_ms, 500u);
  EXPECT_GE(result->elapsed_ms, 0.0f);
  const auto& labels = *result->labels;
  // The labels arrive already respelled: "he" and "jv" are present and the model's "jw" is gone.
  EXPECT_NE(std::find(labels.begin(), labels.end(), "he"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "jv"), labels.end());
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "jw"), labels.end());
  EXPECT_EQ(labels.front(), "en");
  EXPECT_EQ(result->names->front(), "english");
  float total = 0.0f;
  for (const float p : route::softmax(result->scores)) total += p;
  EXPECT_NEAR(total, 1.0f, 1e-4) << "the scores are log-probabilities";

  // The loaded model is kept: the second run does not load it again.
  const auto loads = reg::model_loads();
  // 31 s of audio, one second more than is analysed.
  const auto long_clip = identify_language(plan, tone(16000 * 31));
  ASSERT_TRUE(long_clip);
  EXPECT_EQ(long_clip->analysed_ms, 30000u) << "at most 30 s count";
  // Compared with the count taken just before, because other loads in this process may have raised
  // it already.
  EXPECT_EQ(reg::model_loads(), loads);
  EXPECT_EQ(long_clip->labels, result->labels) << "labels are shared, not copied";

  // Unloading drops the model but not the handle, so the plan stays usable and the next run loads
  // from the same path.
  plan.langid->unload();
  EXPECT_FALSE(**plan.langid->loaded.lock());
  EXPECT_TRUE(identify_language(plan, tone(8000))) << "an unloaded handle loads again";
}

}  // namespace
}  // namespace vorbellix::stt
