#pragma once
// An output device in memory: tests set what it has and read back what was done to it.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/output_volume.hpp"

namespace vorbellix::platform::headless {

class HeadlessOutputVolume final : public OutputVolume {
 public:
  struct Device {
    std::uint32_t id = 73;  // 0: no default output device
    bool has_mute = true;
    bool muted = false;
    bool has_volume = true;
    float volume = 0.5f;
  };
  HeadlessOutputVolume();
  explicit HeadlessOutputVolume(Device device);

  [[nodiscard]] core::Result<std::uint32_t> default_output_device() override;
  bool has_mute(std::uint32_t device) override;
  [[nodiscard]] core::Result<bool> muted(std::uint32_t device) override;
  [[nodiscard]] core::Status set_muted(std::uint32_t device, bool muted) override;
  bool has_volume(std::uint32_t device) override;
  [[nodiscard]] core::Result<float> volume(std::uint32_t device) override;
  [[nodiscard]] core::Status set_volume(std::uint32_t device, float volume) override;

  Device device() const;
  // "mute 73 1", "volume 73 0.000", in order.
  std::vector<std::string> changes() const;
  // Makes every later call of this kind fail: "default", "read", "set".
  void fail(std::string what);

 private:
  bool failing(const char* what) const;
  mutable std::mutex m_;
  Device device_;
  std::vector<std::string> changes_;
  std::vector<std::string> failing_;
};

}  // namespace vorbellix::platform::headless
