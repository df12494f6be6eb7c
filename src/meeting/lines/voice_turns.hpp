#pragma once
// Voice-turn splitting: cuts one stretch of other-side audio where the voice changes, at quiet moments,
// into turns of at least 2 seconds, joining neighbours that still sound alike.
#include <cstdint>
#include <span>
#include <vector>

#include "meeting/lines/voice_model.hpp"

namespace vorbellix::meeting::lines {

struct VoiceTurn {
  std::vector<float> samples;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

inline constexpr std::size_t kSplitShortestStretch = 64000;
inline constexpr std::size_t kSplitEnergyFrame = 320;
inline constexpr std::size_t kSplitWindow = 24000;
inline constexpr std::size_t kSplitHop = 8000;
inline constexpr std::size_t kSplitQuietSearch = 6400;
inline constexpr std::size_t kSplitQuietStep = 160;
inline constexpr std::size_t kSplitShortestTurn = 32000;
inline constexpr float kSplitChangeBelow = 0.45f;
inline constexpr float kSplitQuietShare = 0.1f;
inline constexpr float kSplitJoinFrom = 0.6f;

// Cosine of two embeddings over the shorter length; 0 when either norm is 0.
float embedding_cosine(std::span<const float> a, std::span<const float> b);

// The stretch's voice turns in time order, never none. Without a model (null), or for a stretch under
// 4 seconds, one turn with the stretch's own times.
std::vector<VoiceTurn> split_voice_turns(VoiceModelHandle* model, std::span<const float> samples,
                                         std::int64_t start_ms, std::int64_t end_ms);

}  // namespace vorbellix::meeting::lines
