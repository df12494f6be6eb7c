#pragma once
// The language model the notetaker's requests run with: its own provider and model when both are
// set and the provider can answer, else the clean-up model.
#include <functional>
#include <string_view>

#include "settings/settings.hpp"

namespace vorbellix::meeting::session {

// A copy of the settings whose `polish.provider` and `polish.model` are the notetaker's pair: the
// assistant pair for live requests (`assistant`), else the summary pair.
settings::Settings notetaker_llm_settings(const settings::Settings& settings, bool assistant,
                                          const std::function<bool(std::string_view provider)>& provider_ready);

}  // namespace vorbellix::meeting::session
