/*
 * Answers the audio layer's calls from scripted state and records what callers do with it. A build
 * looks the device up in the script, hands the caller sole ownership of a new stream and keeps
 * only a raw pointer to it, paired with a flag the stream shares. That flag tells the input when
 * the pointer has gone stale. Successful plays go to a log that the input and its streams share,
 * so play order can be read across devices. The input, each stream and the log have separate
 * mutexes.
 */
#include "platform/headless/audio_input.hpp"

#include <algorithm>
#include <cstring>

namespace vorbellix::platform::headless {

ScriptedInputStream::ScriptedInputStream(std::uint32_t device, int serial, StreamConfig config,
                                         std::shared_ptr<InputCallback> callback, std::optional<std::string> play_error,
                                         std::shared_ptr<PlayLog> played)
    : device_(device),
      serial_(serial),
      config_(config),
      callback_(std::move(callback)),
      play_error_(std::move(play_error)),
      played_(std::move(played)) {}

// The flag outlives the stream because the input's record holds it too; streams_of reads it before
// touching the raw pointer.
ScriptedInputStream::~ScriptedInputStream() { *dropped_ = true; }

core::Status ScriptedInputStream::play() {
  std::lock_guard l(m_);
  // Counted before the scripted failure, so failed attempts show in play_calls() but not in the
  // log.
  ++play_calls_;
  if (play_error_) return core::fail(*play_error_);
  playing_ = true;
  // The stream's own lock does not cover the log, which other streams of the same input also
  // append to. The order here is stream first, then log.
  std::lock_guard log(played_->m);
  played_->serials.push_back(serial_);
  return {};
}

core::Status ScriptedInputStream::pause() {
  std::lock_guard l(m_);
  playing_ = false;
  return {};
}

// Runs without m_ held, so a callback may call play() or pause() on this stream without
// deadlocking.
void ScriptedInputStream::deliver_bytes(std::span<const std::byte> bytes) { callback_->on_data(bytes); }

// Reinterprets the samples without converting them: 480 floats arrive as 1920 bytes.
void ScriptedInputStream::deliver(std::span<const float> interleaved) {
  deliver_bytes(std::as_bytes(interleaved));
}

void ScriptedInputStream::fail(StreamErrorKind kind, std::string_view message) { callback_->on_error(kind, message); }

bool ScriptedInputStream::playing() const {
  std::lock_guard l(m_);
  return playing_;
}

int ScriptedInputStream::play_calls() const {
  std::lock_guard l(m_);
  return play_calls_;
}

bool ScriptedInputStream::dropped() const { return *dropped_; }

core::Result<std::vector<AudioDevice>> ScriptedAudioInput::devices() {
  std::lock_guard l(m_);
  // Fails only the listing; the lookups by id below still work from devices_.
  if (list_error_) return core::fail(*list_error_);
  std::vector<AudioDevice> out;
  for (const auto& d : devices_) out.push_back(d.device);
  return out;
}

core::Result<std::uint32_t> ScriptedAudioInput::default_input() {
  std::lock_guard l(m_);
  if (!default_) return core::fail("no input device is set as the default");
  // The id is not checked against the list, so an unlisted default is returned here and fails only
  // in default_input_config or at the build.
  return *default_;
}

core::Result<StreamConfig> ScriptedAudioInput::default_input_config(std::uint32_t device) {
  std::lock_guard l(m_);
  for (const auto& d : devices_) {
    if (d.device.object_id != device) continue;
    if (d.config_error) return core::fail(*d.config_error);
    return d.config;
  }
  return core::fail("The requested device is no longer available. For example, it has been unplugged.");
}

core::Result<std::unique_ptr<InputStream>> ScriptedAudioInput::build_input_stream(
    std::uint32_t device, const StreamConfig& config, std::shared_ptr<InputCallback> callback) {
  std::lock_guard l(m_);
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.device.object_id == device; });
  if (it == devices_.end()) {
    return core::fail("The requested device is no longer available. For example, it has been unplugged.");
  }
  if (it->build_error) return core::fail(*it->build_error);
  // Entries of built_ are never removed, so serials are not reused: after two builds the next
  // stream gets 3, even if the first is gone. A failed build returns earlier and uses up no
  // serial. The play error is copied, so changing the script later affects only later streams.
  auto stream = std::make_unique<ScriptedInputStream>(device, static_cast<int>(built_.size()) + 1, config,
                                                      std::move(callback), it->play_error, played_);
  // Recorded before ownership moves to the caller; the move leaves the stream at the same address.
  built_.push_back({stream.get(), stream->dropped_});
  return std::unique_ptr<InputStream>(std::move(stream));
}

bool ScriptedAudioInput::lid_closed() {
  std::lock_guard l(m_);
  return lid_closed_;
}

// Shares one list with the taps, which keeps the order between the two kinds of call.
void ScriptedAudioInput::destroy_aggregate_device(std::uint32_t aggregate_id) {
  std::lock_guard l(m_);
  destroyed_.push_back("aggregate " + std::to_string(aggregate_id));
}

void ScriptedAudioInput::destroy_process_tap(std::uint32_t tap_id) {
  std::lock_guard l(m_);
  destroyed_.push_back("tap " + std::to_string(tap_id));
}

void ScriptedAudioInput::set_devices(std::vector<ScriptedDevice> devices) {
  std::lock_guard l(m_);
  devices_ = std::move(devices);
}

// The pointer leads into devices_, so it must not be used after set_devices or remove_device
// changes that vector.
ScriptedDevice* ScriptedAudioInput::device(std::uint32_t object_id) {
  std::lock_guard l(m_);
  for (auto& d : devices_) {
    if (d.device.object_id == object_id) return &d;
  }
  return nullptr;
}

void ScriptedAudioInput::remove_device(std::uint32_t object_id) {
  std::lock_guard l(m_);
  std::erase_if(devices_, [&](const auto& d) { return d.device.object_id == object_id; });
  // Without this, default_input would go on returning the removed id. An empty default compares
  // unequal to any id. Streams already built on the device are left alone.
  if (default_ == object_id) default_.reset();
}

void ScriptedAudioInput::set_default(std::optional<std::uint32_t> object_id) {
  std::lock_guard l(m_);
  default_ = object_id;
}

void ScriptedAudioInput::set_list_error(std::optional<std::string> text) {
  std::lock_guard l(m_);
  list_error_ = std::move(text);
}

void ScriptedAudioInput::set_lid_closed(bool closed) {
  std::lock_guard l(m_);
  lid_closed_ = closed;
}

void ScriptedAudioInput::set_output_monitor(std::optional<std::uint32_t> object_id) {
  std::lock_guard l(m_);
  monitor_ = object_id;
}

// Looks the monitor up again at each call, so removing its device from the list turns a working
// monitor into the last error.
core::Result<std::pair<std::uint32_t, std::string>> ScriptedAudioInput::default_output_monitor() {
  std::lock_guard l(m_);
  if (!monitor_) return core::fail("there is no default output to record");
  for (const auto& d : devices_) {
    if (d.device.object_id == *monitor_) return std::pair<std::uint32_t, std::string>{*monitor_, d.device.uid.value_or("")};
  }
  return core::fail("the monitor of the default output is not listed");
}

core::Result<std::unique_ptr<InputStream>> ScriptedAudioInput::build_named_input_stream(std::uint32_t device,
                                                                                         const StreamConfig& config,
                                                                                         std::shared_ptr<InputCallback> callback,
                                                                                         const std::string& name) {
  {
    // This lock must end before build_input_stream takes the same non-recursive mutex. The name is
    // stored before the build is tried.
    std::lock_guard l(m_);
    names_.push_back(name);
  }
  return build_input_stream(device, config, std::move(callback));
}

std::vector<std::string> ScriptedAudioInput::stream_names() {
  std::lock_guard l(m_);
  return names_;
}

std::vector<ScriptedInputStream*> ScriptedAudioInput::streams_of(std::uint32_t device) {
  std::lock_guard l(m_);
  std::vector<ScriptedInputStream*> out;
  for (const auto& b : built_) {
    // The flag is tested first because the pointer may be followed only while the stream exists.
    if (!*b.dropped && b.stream->device() == device) out.push_back(b.stream);
  }
  return out;
}

// Takes no lock itself, since streams_of locks m_.
ScriptedInputStream* ScriptedAudioInput::latest_stream(std::uint32_t device) {
  auto all = streams_of(device);
  return all.empty() ? nullptr : all.back();
}

// Needs the log's mutex, not m_. Playing streams 1, 2 and 1 again gives {1, 2, 1}.
std::vector<int> ScriptedAudioInput::played() {
  std::lock_guard l(played_->m);
  return played_->serials;
}

std::vector<std::string> ScriptedAudioInput::destroyed() {
  std::lock_guard l(m_);
  return destroyed_;
}

}  // namespace vorbellix::platform::headless
