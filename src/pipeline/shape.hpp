#pragma once
// The transcription step shared by a dictation's finishing task and the command line: resample,
// transcribe, then the dictionary and rule passes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "dictionary/types.hpp"
#include "pipeline/error.hpp"
#include "settings/settings.hpp"
#include "stt/engine.hpp"

namespace vorbellix::pipeline::shape {

struct ShapedTranscript {
  std::string text;
  std::optional<std::string> language;
  std::string provider;
};

// The dictionary section as the text passes take it.
dictionary::Dictionary to_dictionary(const settings::Dictionary& d);

core::Result<ShapedTranscript, DictationError> transcribe_and_shape(std::span<const float> samples,
                                                                     std::uint32_t sample_rate,
                                                                     stt::SttEngine& engine,
                                                                     const settings::Settings& settings);

}  // namespace vorbellix::pipeline::shape
