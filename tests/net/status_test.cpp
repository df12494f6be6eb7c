/*
 * Checks that status_text() gives a status code followed by its standard phrase.
 */
#include "net/status.hpp"

#include <gtest/gtest.h>

namespace vorbellix::net {
namespace {

TEST(StatusText, NumberAndPhrase) {
  struct Row {
    int status;
    const char* text;
  };
  // The last row has a code without a phrase: the number stands alone, with no trailing space.
  const std::vector<Row> rows = {{404, "404 Not Found"},
                                 {416, "416 Range Not Satisfiable"},
                                 {206, "206 Partial Content"},
                                 {503, "503 Service Unavailable"},
                                 {599, "599"}};
  for (const auto& row : rows) EXPECT_EQ(status_text(row.status), row.text);
}

}  // namespace
}  // namespace vorbellix::net
