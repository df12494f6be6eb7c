/*
 * Maps each stop reason to two fixed spellings through plain switches.
 */
#include "meeting/record/capture.hpp"

namespace vorbellix::meeting::record {

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::User: return "User";
    case StopReason::CallEnded: return "CallEnded";
    case StopReason::Silence: return "Silence";
    case StopReason::MaxLength: return "MaxLength";
    case StopReason::MicLost: return "MicLost";
  }
  // Reached only by a value outside the enum, such as a cast 7. Without a default case, compilers
  // can warn when a new reason is not handled.
  return "User";
}

std::string_view stop_reason_text(StopReason reason) {
  switch (reason) {
    case StopReason::User: return "user";
    case StopReason::CallEnded: return "call_ended";
    case StopReason::Silence: return "silence";
    case StopReason::MaxLength: return "max_length";
    case StopReason::MicLost: return "mic_lost";
  }
  return "user";
}

}  // namespace vorbellix::meeting::record
