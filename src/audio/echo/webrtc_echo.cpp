#include "audio/internal/echo_module.hpp"

// The library's header with its own (default) visibility: the options are keyed by the address of a
// function-local static in an inline template (webrtc::Config::identifier), which must be the library's
// one copy, not a hidden copy of this module's, or the library never finds them.
#pragma GCC visibility push(default)
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#pragma GCC visibility pop

#include <vector>

namespace vorbellix::audio {

namespace {

// The value the library reports for a statistic it has no estimate for yet.
constexpr int kNoEstimate = -100;

class WebRtcEchoProcessor final : public EchoProcessor {
 public:
  WebRtcEchoProcessor(webrtc::AudioProcessing* apm, std::uint32_t capture_rate, std::uint32_t render_rate)
      : apm_(apm),
        capture_(static_cast<int>(capture_rate), 1),
        render_(static_cast<int>(render_rate), 1),
        render_out_(render_rate / 100) {}
  ~WebRtcEchoProcessor() override { delete apm_; }

  bool render(std::span<const float> frame) override {
    if (frame.size() != render_.num_frames()) return false;
    const float* src[] = {frame.data()};
    float* dst[] = {render_out_.data()};
    return apm_->ProcessReverseStream(src, render_, render_, dst) == webrtc::AudioProcessing::kNoError;
  }

  bool capture(std::span<float> frame) override {
    if (frame.size() != capture_.num_frames()) return false;
    std::vector<float> out(frame.size());
    const float* src[] = {frame.data()};
    float* dst[] = {out.data()};
    // The delay is estimated by the processor itself; the value given here is only its start.
    apm_->set_stream_delay_ms(0);
    if (apm_->ProcessStream(src, capture_, capture_, dst) != webrtc::AudioProcessing::kNoError) return false;
    std::copy(out.begin(), out.end(), frame.begin());
    return true;
  }

  std::optional<int> delay_ms() override {
    int median = 0, deviation = 0;
    float poor = 0.0f;
    if (apm_->echo_cancellation()->GetDelayMetrics(&median, &deviation, &poor) != webrtc::AudioProcessing::kNoError) {
      return std::nullopt;
    }
    if (median < 0) return std::nullopt;
    return median;
  }

  std::optional<int> enhancement_db() override {
    webrtc::EchoCancellation::Metrics m{};
    if (apm_->echo_cancellation()->GetMetrics(&m) != webrtc::AudioProcessing::kNoError) return std::nullopt;
    if (m.echo_return_loss_enhancement.average == kNoEstimate) return std::nullopt;
    return m.echo_return_loss_enhancement.average;
  }

 private:
  webrtc::AudioProcessing* apm_;
  webrtc::StreamConfig capture_;
  webrtc::StreamConfig render_;
  std::vector<float> render_out_;
};

}  // namespace

}  // namespace vorbellix::audio

extern "C" VX_ECHO_MODULE_EXPORT vorbellix::audio::EchoProcessor* vorbellix_echo_processor_new(std::uint32_t capture_rate,
                                                                                               std::uint32_t render_rate) {
  using namespace vorbellix::audio;
  if (capture_rate == 0 || render_rate == 0) return nullptr;
  webrtc::Config config;
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
  if (!apm) return nullptr;
  const webrtc::ProcessingConfig formats{{
      webrtc::StreamConfig(static_cast<int>(capture_rate), 1),
      webrtc::StreamConfig(static_cast<int>(capture_rate), 1),
      webrtc::StreamConfig(static_cast<int>(render_rate), 1),
      webrtc::StreamConfig(static_cast<int>(render_rate), 1),
  }};
  if (apm->Initialize(formats) != webrtc::AudioProcessing::kNoError ||
      apm->echo_cancellation()->Enable(true) != webrtc::AudioProcessing::kNoError) {
    delete apm;
    return nullptr;
  }
  (void)apm->echo_cancellation()->enable_metrics(true);
  (void)apm->echo_cancellation()->enable_delay_logging(true);
  return new WebRtcEchoProcessor(apm, capture_rate, render_rate);
}
