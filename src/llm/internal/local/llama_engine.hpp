#pragma once
// The text model runtime over llama.cpp: every model loads with all layers offloaded. Contexts use
// llama.cpp's default thread count unless `threads` names one (tests and benchmarks on a shared
// machine, where spinning workers wait on each other).
#include <memory>

#include "llm/local/engine.hpp"

namespace vorbellix::llm::local {

std::shared_ptr<TextBackend> llama_backend(int threads = 0);

}  // namespace vorbellix::llm::local
