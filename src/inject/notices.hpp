#pragma once
// Texts of a dictation's delivery: why another speech engine stood in for the chosen one.
#include <string>

namespace vorbellix::inject {

struct EngineFallback {
  enum class Reason { NotDownloaded, NoApiKey, NotOnThisMac };
  std::string chosen;  // the engine or model the user chose
  std::string used;    // the engine that ran instead
  Reason reason = Reason::NotDownloaded;
};

std::string fallback_notice(const EngineFallback& record);

}  // namespace vorbellix::inject
