#pragma once
// UTF-8 repair for bytes that come from outside (network streams, browser requests).
#include <string>
#include <string_view>

namespace vorbellix::core::utf8 {

// The bytes read as UTF-8, each maximal invalid subsequence replaced by U+FFFD (the WHATWG and
// Unicode practice, so "\xF0\x9F\x98" followed by "A" gives one U+FFFD and then "A").
std::string lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool valid(std::string_view bytes);

// Bytes that arrive in pieces (a model's tokens) read as UTF-8: whole characters come out at once,
// a multi-byte sequence cut at the end of a piece waits for the next piece, malformed bytes come out
// as U+FFFD as `lossy` gives them. A cut sequence still waiting at the end is never given out.
class StreamDecoder {
 public:
  std::string feed(std::string_view bytes);

 private:
  std::string pending_;
};

}  // namespace vorbellix::core::utf8
