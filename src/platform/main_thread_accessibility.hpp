#pragma once
// An accessibility tree whose every call runs on the main thread. AT-SPI's client library is not
// made for use from several threads: it shares one bus connection with the toolkit's own
// accessibility bridge, which the main loop serves, and a read from another thread while the main
// thread uses that connection can leave both waiting on it for seconds. Readers on worker threads
// (a dictation's context readers, the call helpers) hop onto the main thread for each call, so the
// main loop keeps serving its windows between their calls.
//
// A call off the main thread while the main loop runs waits for the main thread's answer (at most
// the loop's limit; then it reads as nothing). Without a main loop, or while it is not running
// (before the start and after the quit), a call runs on the calling thread as the library would.
#include <memory>

#include "platform/accessibility.hpp"

namespace vorbellix::platform {

std::shared_ptr<Accessibility> on_main_thread(std::shared_ptr<Accessibility> inner);

}  // namespace vorbellix::platform
