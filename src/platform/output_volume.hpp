#pragma once
// The system's default output device as far as silencing it goes: its mute switch and its
// volume scalar (0 … 1). A device may have either, both or neither.
#include <cstdint>

#include "core/error.hpp"

namespace vorbellix::platform {

class OutputVolume {
 public:
  virtual ~OutputVolume() = default;
  // The default output device's id; 0 means none.
  [[nodiscard]] virtual core::Result<std::uint32_t> default_output_device() = 0;
  virtual bool has_mute(std::uint32_t device) = 0;
  [[nodiscard]] virtual core::Result<bool> muted(std::uint32_t device) = 0;
  [[nodiscard]] virtual core::Status set_muted(std::uint32_t device, bool muted) = 0;
  virtual bool has_volume(std::uint32_t device) = 0;
  [[nodiscard]] virtual core::Result<float> volume(std::uint32_t device) = 0;
  [[nodiscard]] virtual core::Status set_volume(std::uint32_t device, float volume) = 0;
};

}  // namespace vorbellix::platform
