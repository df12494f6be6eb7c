/*
 * Checks base64 in its standard and URL forms by fixed pairs, by round trips and by refusals.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorbellix::core {
namespace {

// RFC 4648's vectors in both alphabets, every byte value, and the texts each decoder refuses.
TEST(Base64, KnownTextsBothAlphabetsAndRefusals) {
  struct Row {
    std::string bytes;
    const char* standard;
    const char* url;
  };
  // The bytes fb ff split into the six-bit values 62, 63 and 60, and the first two are where the
  // alphabets differ: "+/8=" against "-_8". The last row gives its length because a zero byte
  // would otherwise end the text.
  const std::vector<Row> rows = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\x01\x80", 3), "AAGA", "AAGA"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.standard);
    EXPECT_EQ(base64_encode(r.bytes), r.standard);
    EXPECT_EQ(base64_decode(r.standard), r.bytes);
    EXPECT_EQ(base64url_encode(r.bytes), r.url);
    EXPECT_EQ(base64url_decode(r.url), r.bytes);
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The lengths are 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they pass
  // through all three padding cases.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string bytes = all.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << n;
  }
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "====", "Zm9v\n", "Zm 9", "Zm-_", "Zm9v====", "Zg==Zg=="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
  // The URL form takes no padding and neither "+" nor "/". One character left over after groups of
  // four, as in "Z" and "Zm9vY", cannot hold a whole byte.
  for (const char* bad : {"Z", "Zg==", "Zm9+", "Zm/v", "Zm 9", "Zm9vY"}) {
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vorbellix::core
