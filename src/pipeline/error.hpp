#pragma once
// The error of a dictation, with the texts the user sees.
#include <string>

namespace vorbellix::pipeline {

struct DictationError {
  enum class Kind { Audio, Resample, Transcription, Injection, TooShort, NoSpeech };
  Kind kind;
  std::string cause;  // the inner error's own text

  std::string message() const {
    switch (kind) {
      case Kind::Audio: return "audio: " + cause;
      case Kind::Resample: return "resample: " + cause;
      case Kind::Transcription: return "transcription: " + cause;
      case Kind::Injection: return "injection: " + cause;
      case Kind::TooShort: return "recording was too short";
      case Kind::NoSpeech: return "no speech was detected";
    }
    return cause;
  }
};

}  // namespace vorbellix::pipeline
