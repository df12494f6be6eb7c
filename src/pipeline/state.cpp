#include "pipeline/state.hpp"

#include <array>

namespace vorbellix::pipeline {

std::string_view state_name(PipelineState s) {
  static constexpr std::array<std::string_view, 8> kNames = {"idle", "arming", "recording", "finalizing",
                                                             "transcribing", "polishing", "injecting", "error"};
  return kNames[static_cast<std::size_t>(s)];
}

}  // namespace vorbellix::pipeline
