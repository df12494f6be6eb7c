/*
 * Fakes one output device behind a mutex: reads answer from device_, while writes change it and
 * append a line to changes_. Each call that can fail first looks for its kind in failing_, under
 * the same lock, and returns before touching the device. The device number passed in selects
 * nothing; it only appears in the log text.
 */
#include "platform/headless/output_volume.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorbellix::platform::headless {

HeadlessOutputVolume::HeadlessOutputVolume() : device_(Device{}) {}
HeadlessOutputVolume::HeadlessOutputVolume(Device device) : device_(device) {}

// The caller must already hold m_: this takes no lock, and the mutex is not recursive. The
// comparison is by text, not by pointer.
bool HeadlessOutputVolume::failing(const char* what) const {
  return std::find(failing_.begin(), failing_.end(), what) != failing_.end();
}

core::Result<std::uint32_t> HeadlessOutputVolume::default_output_device() {
  std::lock_guard<std::mutex> l(m_);
  if (failing("default")) return core::fail("no default output device");
  return device_.id;
}

bool HeadlessOutputVolume::has_mute(std::uint32_t) {
  std::lock_guard<std::mutex> l(m_);
  return device_.has_mute;
}

core::Result<bool> HeadlessOutputVolume::muted(std::uint32_t) {
  std::lock_guard<std::mutex> l(m_);
  if (failing("read")) return core::fail("mute could not be read");
  return device_.muted;
}

core::Status HeadlessOutputVolume::set_muted(std::uint32_t device, bool muted) {
  std::lock_guard<std::mutex> l(m_);
  // A failed set leaves both the device and the log as they were, so changes() holds only writes
  // that took effect.
  if (failing("set")) return core::fail("mute could not be set");
  device_.muted = muted;
  changes_.push_back(fmt::format("mute {} {}", device, muted ? 1 : 0));
  return {};
}

bool HeadlessOutputVolume::has_volume(std::uint32_t) {
  std::lock_guard<std::mutex> l(m_);
  return device_.has_volume;
}

core::Result<float> HeadlessOutputVolume::volume(std::uint32_t) {
  std::lock_guard<std::mutex> l(m_);
  if (failing("read")) return core::fail("volume could not be read");
  return device_.volume;
}

core::Status HeadlessOutputVolume::set_volume(std::uint32_t device, float volume) {
  std::lock_guard<std::mutex> l(m_);
  if (failing("set")) return core::fail("volume could not be set");
  device_.volume = volume;
  // The log rounds to three decimals while device_ keeps the value as given: 0.5 on device 73
  // gives "volume 73 0.500".
  changes_.push_back(fmt::format("volume {} {:.3f}", device, volume));
  return {};
}

HeadlessOutputVolume::Device HeadlessOutputVolume::device() const {
  std::lock_guard<std::mutex> l(m_);
  return device_;
}

std::vector<std::string> HeadlessOutputVolume::changes() const {
  std::lock_guard<std::mutex> l(m_);
  return changes_;
}

// One "read" entry fails both muted and volume, and one "set" entry both setters; has_mute and
// has_volume do not consult the list.
void HeadlessOutputVolume::fail(std::string what) {
  std::lock_guard<std::mutex> l(m_);
  failing_.push_back(std::move(what));
}

}  // namespace vorbellix::platform::headless
