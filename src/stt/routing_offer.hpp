#pragma once
// Whether a dictation's language, now transcribed by a Qwen3-ASR model while a large local text
// model cleans up, could go to another installed speech engine instead, and which.
#include <cstdint>
#include <optional>
#include <string_view>

#include "stt/engine_choice.hpp"
#include "stt/model_plan.hpp"

namespace vorbellix::stt {

// One 64-bit value: the local text model's megabytes in bits 0 to 31, the engine the language goes
// to now in bits 32 to 39 and the proposed engine in bits 40 to 47; no offer is 255 in bits 40 to
// 47 and zeros elsewhere.
class RoutingOffer {
 public:
  static constexpr std::uint64_t kNone = std::uint64_t{kNoEngineChoice} << 40;

  static RoutingOffer none() { return RoutingOffer(kNone); }
  static RoutingOffer of(std::uint32_t text_model_mb, EngineChoice current, EngineChoice proposed) {
    return RoutingOffer(std::uint64_t{text_model_mb} | (std::uint64_t{choice_byte(current)} << 32) |
                        (std::uint64_t{choice_byte(proposed)} << 40));
  }

  std::uint64_t packed() const { return packed_; }
  bool has_offer() const { return packed_ != kNone; }
  std::uint32_t text_model_mb() const { return static_cast<std::uint32_t>(packed_); }
  std::optional<EngineChoice> current() const { return choice_at(32); }
  std::optional<EngineChoice> proposed() const { return choice_at(40); }
  bool operator==(const RoutingOffer&) const = default;

 private:
  explicit RoutingOffer(std::uint64_t packed) : packed_(packed) {}
  std::optional<EngineChoice> choice_at(int shift) const;
  std::uint64_t packed_;
};

RoutingOffer routing_offer_for_language(const ModelPlan& plan, std::string_view tag);

}  // namespace vorbellix::stt
