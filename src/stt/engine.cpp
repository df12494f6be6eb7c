#include "stt/engine.hpp"

#include <fmt/format.h>

namespace vorbellix::stt {

std::string SttError::message() const {
  switch (kind) {
    case Kind::MissingKey: return fmt::format("no API key configured for {}", text);
    case Kind::Unauthorized: return fmt::format("authentication rejected by {}", text);
    case Kind::RateLimited: return fmt::format("rate limited by {}, retry after {}ms", text, retry_after_ms);
    case Kind::AudioTooLong: return fmt::format("audio too long: {}s exceeds provider limit {}s", seconds, limit);
    case Kind::ModelMissing: return fmt::format("model {} is not downloaded", text);
    case Kind::Network: return fmt::format("network error: {}", text);
    case Kind::Provider: return fmt::format("provider error: {}", text);
  }
  return text;
}

}  // namespace vorbellix::stt
