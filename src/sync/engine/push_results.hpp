#pragma once
// Recording a push answer in the sync store, and the service's clock offset.
#include <cstdint>
#include <string>
#include <vector>

#include "sync/apply/apply.hpp"
#include "sync/store.hpp"
#include "sync/wire.hpp"

namespace vorbellix::sync::engine {

struct PushApplied {
  std::vector<std::string> clock_ahead;  // ids refused for a clock that runs ahead
  std::uint64_t accepted = 0;
  std::uint64_t stale = 0;
  std::uint64_t unrecognised = 0;
  std::uint64_t refused = 0;
};

// Run under the capture lock: accepted records become clean with their sequence number (unless
// edited since they were sealed), refused ones clean, and the service's newer copies are applied.
[[nodiscard]] Result<PushApplied> apply_push_results(SyncStore& store, const std::vector<transport::OutgoingRecord>& sent,
                                                     const transport::PushReply& reply, apply::ApplyContext& ctx);
// `wall_offset_ms` = server time − this device's clock (0 when the difference does not fit).
[[nodiscard]] Status store_wall_offset(SyncStore& store, std::int64_t server_time_ms);

}  // namespace vorbellix::sync::engine
