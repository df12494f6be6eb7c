/*
 * Compares SHA-256 digests with known values, hashing each input both in one call and piece by
 * piece.
 */
#include "core/sha256.hpp"

#include <gtest/gtest.h>

namespace vorbellix::core {
namespace {

TEST(Sha256, KnownDigestsAndPieces) {
  struct Row {
    std::string input;
    const char* digest;
  };
  const std::vector<Row> rows = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sha256_hex(row.input), row.digest) << row.input.size();
    // The same digest fed in uneven pieces.
    Sha256 h;
    // A million bytes make 1287 pieces of 777 and a last one of a single byte; the empty input
    // makes no update call at all.
    for (std::size_t at = 0; at < row.input.size(); at += 777) h.update(std::string_view(row.input).substr(at, 777));
    EXPECT_EQ(h.hex(), row.digest) << row.input.size();
  }
}

}  // namespace
}  // namespace vorbellix::core
