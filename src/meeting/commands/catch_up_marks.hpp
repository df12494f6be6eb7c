#pragma once
// Where each meeting's last catch-up ("what did I miss") stopped; the meetings' state keeps one.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorbellix::meeting {

// The start of each meeting's last stored segment at its last catch-up.
class CatchUpMarks {
 public:
  std::optional<std::int64_t> get(std::string_view meeting_id) const;
  void set(std::string_view meeting_id, std::int64_t start_ms);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::int64_t>> marks_;
};

}  // namespace vorbellix::meeting
