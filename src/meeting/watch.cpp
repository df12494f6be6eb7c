#include "meeting/watch.hpp"

namespace vorbellix::meeting::watch {

// This build reads no calendar events yet, so there is nothing to remind of and the thread ends.
void reminder_thread_main(vorbellix::platform::Shell& app) { (void)app; }

}  // namespace vorbellix::meeting::watch
