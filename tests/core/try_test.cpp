/*
 * Runs a chain of three steps with a chosen one failing, and checks both what comes back and which
 * steps ran. The chain is written three times: passing the error on unchanged, converting it to
 * another struct, and turning it into text inside a lambda. A last case applies the macro to a
 * named result instead of a temporary.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/try.hpp"

namespace vorbellix::core {
namespace {

// An area error of its own, reached from core::Error only through its named constructor.
struct AreaError {
  std::string detail;
  static AreaError from_core(const Error& e) { return {"area: " + e.text}; }
  bool operator==(const AreaError&) const = default;
};

// Three steps in a row; the step named `failing` fails, and `ran` records the steps that ran.
struct Steps {
  // No step has the number -1, so by default all of them succeed.
  int failing = -1;
  std::vector<int> ran;

  Result<int> number(int step, int value) {
    // Recorded before the failure check, so the failing step is itself in the list.
    ran.push_back(step);
    if (step == failing) return fail("step " + std::to_string(step) + " failed");
    return value;
  }
  Status check(int step) {
    ran.push_back(step);
    if (step == failing) return fail("step " + std::to_string(step) + " failed");
    return {};
  }
  // A unique_ptr cannot be copied, so the macro has to move the value out of the temporary result.
  Result<std::unique_ptr<int>> owned(int step, int value) {
    ran.push_back(step);
    if (step == failing) return fail("step " + std::to_string(step) + " failed");
    return std::make_unique<int>(value);
  }

  // The same error type all through.
  Result<int> same() {
    // On success the sum is 20 + 3 = 23; a failure at any step returns from same() at that line.
    const int a = VX_TRY(number(0, 20));
    VX_TRY(check(1));
    auto b = VX_TRY(owned(2, 3));
    return a + *b;
  }
  // Into another area's error.
  std::expected<int, AreaError> converted() {
    const int a = VX_TRY_AS(number(0, 20), AreaError::from_core);
    VX_TRY_AS(check(1), AreaError::from_core);
    auto b = VX_TRY_AS(owned(2, 3), AreaError::from_core);
    return a + *b;
  }
  // Into plain text, from a lambda: the return leaves the lambda only.
  std::expected<int, std::string> as_text() {
    auto inner = [&]() -> std::expected<int, std::string> {
      const int a = VX_TRY_AS(number(0, 20), message_of);
      // Any callable taking the error can convert it; the prefix shows that this step's own
      // converter ran.
      VX_TRY_AS(check(1), [](const Error& e) { return "checked: " + e.text; });
      auto b = VX_TRY_AS(owned(2, 3), message_of);
      return a + *b;
    };
    // The lambda's error is already a string and passes through as it is. The 100 is added only on
    // success, giving 123, so an error that left just the lambda cannot be taken for a value.
    const int got = VX_TRY(inner());
    return got + 100;
  }
};

TEST(Try, ReturnsTheFirstErrorAndRunsNothingAfterIt) {
  struct Row {
    const char* name;
    int failing;
    std::vector<int> ran;
    Result<int> same;
    std::expected<int, AreaError> converted;
    std::expected<int, std::string> as_text;
  };
  const Row rows[] = {
      {"all succeed", -1, {0, 1, 2}, 23, 23, 123},
      {"a value fails", 0, {0},
       std::unexpected(Error("step 0 failed")), std::unexpected(AreaError{"area: step 0 failed"}),
       std::unexpected(std::string("step 0 failed"))},
      {"a status fails", 1, {0, 1},
       std::unexpected(Error("step 1 failed")), std::unexpected(AreaError{"area: step 1 failed"}),
       std::unexpected(std::string("checked: step 1 failed"))},
      {"a move-only value fails", 2, {0, 1, 2},
       std::unexpected(Error("step 2 failed")), std::unexpected(AreaError{"area: step 2 failed"}),
       std::unexpected(std::string("step 2 failed"))},
  };
  for (const Row& row : rows) {
    // Each form gets its own Steps, since ran only grows and a shared one would mix the runs.
    Steps same{row.failing, {}};
    EXPECT_EQ(same.same(), row.same) << row.name;
    EXPECT_EQ(same.ran, row.ran) << row.name;
    Steps converted{row.failing, {}};
    EXPECT_EQ(converted.converted(), row.converted) << row.name;
    EXPECT_EQ(converted.ran, row.ran) << row.name;
    Steps text{row.failing, {}};
    EXPECT_EQ(text.as_text(), row.as_text) << row.name;
    EXPECT_EQ(text.ran, row.ran) << row.name;
  }
}

TEST(Try, TakesANamedResultWithoutMovingFromIt) {
  const Result<std::string> named = std::string("kept");
  // The result is a const variable that outlives the macro, so its value must be copied out; the
  // check on named below confirms it is unchanged.
  auto copy = [&]() -> Result<std::string> { return VX_TRY(named) + "!"; };
  EXPECT_EQ(copy(), std::string("kept!"));
  EXPECT_EQ(named, std::string("kept"));
}

}  // namespace
}  // namespace vorbellix::core
