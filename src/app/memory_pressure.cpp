/*
 * Waits for the kernel's memory-stall events and answers them by having local models give memory
 * back. start_memory_pressure_watcher builds the handler and starts the source, which registers
 * two triggers and then polls them on a worker thread. Each wake-up becomes a bit mask,
 * level_from_mask turns that into a level, and on_memory_pressure acts on it, all on that same
 * thread. A stop request reaches the blocked poll through a third descriptor.
 */
#include "app/memory_pressure.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "llm/local/model_thread.hpp"
#include "stt/local/memory_pressure.hpp"

namespace vorbellix::app {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::stt::local";

// Trigger texts: stall type, stall threshold and window in microseconds. Unprivileged processes
// may only use windows that are whole multiples of 2 s.
constexpr std::string_view kWarnTrigger = "some 150000 2000000";
// The threshold is 150000 of 2000000 microseconds, or 7.5 percent of the window, for both
// triggers; they differ only in the stall type.
constexpr std::string_view kCriticalTrigger = "full 150000 2000000";

// Sole owner of a descriptor, with -1 for none. Moving out leaves -1 behind, so each descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the other object, whose destructor closes it, and makes
  // self-assignment harmless.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string errno_text(const std::filesystem::path& file, int err) {
  return file.string() + ": " + core::fs::io_text(std::error_code(err, std::generic_category()));
}

class PsiSource final : public PressureSource {
 public:
  explicit PsiSource(std::filesystem::path file) : file_(std::move(file)) {}

  // Opens and registers everything on the caller's thread, so a refusal comes back as the result
  // instead of being lost in the worker. On an early return the Fd objects close what was opened
  // so far.
  core::Status start(std::function<void(std::uint64_t)> handler, core::threads::Workers& workers) override {
    // The two triggers, then the descriptor a stop request writes to so that the poll wakes.
    std::array<Fd, 3> fds;
    const std::array<std::string_view, 2> triggers = {kWarnTrigger, kCriticalTrigger};
    for (std::size_t i = 0; i < triggers.size(); ++i) {
      Fd fd(::open(file_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() < 0) return core::fail(errno_text(file_, errno));
      // The kernel reads the trigger as a C string, terminator included.
      const std::string text(triggers[i]);
      if (::write(fd.get(), text.c_str(), text.size() + 1) < 0) return core::fail(errno_text(file_, errno));
      // The kernel drops a trigger when its descriptor is closed, so the descriptor is kept for as
      // long as the thread watches.
      fds[i] = std::move(fd);
    }
    fds[2] = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fds[2].get() < 0) return core::fail(errno_text("eventfd", errno));
    try {
      // Fd can't be copied, so the array sits behind a shared pointer to make the closure
      // copyable. The closure also keeps the descriptors open while the thread uses them.
      auto owned = std::make_shared<std::array<Fd, 3>>(std::move(fds));
      workers.start({}, [owned, handler = std::move(handler)](std::stop_token stop) {
        const int wake = (*owned)[2].get();
        // Runs on the thread that requests the stop, or right here if the stop came earlier. The
        // written 1 stays in the eventfd, so a stop just before the poll isn't missed.
        std::stop_callback on_stop(stop, [wake] {
          const std::uint64_t one = 1;
          (void)!::write(wake, &one, sizeof one);
        });
        watch(*owned, handler, stop);
      });
    } catch (const std::system_error& e) {
      return core::fail(e.what());
    }
    return {};
  }

 private:
  // Static and given only the shared descriptors, so the thread never touches the PsiSource
  // object.
  static void watch(std::array<Fd, 3>& fds, const std::function<void(std::uint64_t)>& handler,
                    const std::stop_token& stop) {
    constexpr std::array<std::uint64_t, 2> bits = {kPressureWarnBit, kPressureCriticalBit};
    while (!stop.stop_requested()) {
      std::array<pollfd, 3> p{};
      for (std::size_t i = 0; i < bits.size(); ++i) p[i] = pollfd{fds[i].get(), POLLPRI, 0};
      p[2] = pollfd{fds[2].get(), POLLIN, 0};
      const int n = ::poll(p.data(), p.size(), -1);
      if (n < 0) {
        // A signal interrupted the wait; the loop condition checks for a stop before polling
        // again.
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the triggers, so pressure that arrives together with a stop is dropped.
      if (p[2].revents != 0) return;
      std::uint64_t pending = 0;
      for (std::size_t i = 0; i < bits.size(); ++i) {
        // The monitor is gone (its file went away): nothing more will come.
        if (p[i].revents & (POLLERR | POLLNVAL)) return;
        // Both triggers can fire in one poll: 2 | 4 gives 6, the handler runs once and
        // level_from_mask picks Critical.
        if (p[i].revents & POLLPRI) pending |= bits[i];
      }
      if (pending != 0) handler(pending);
    }
  }

  std::filesystem::path file_;
};

}  // namespace

std::string_view to_text(MemoryPressure level) { return level == MemoryPressure::Critical ? "Critical" : "Warn"; }

MemoryPressure level_from_mask(std::uint64_t pending) {
  return (pending & kPressureCriticalBit) != 0 ? MemoryPressure::Critical : MemoryPressure::Warn;
}

void on_memory_pressure(stt::local::LocalEngines& engines, llm::local::ModelDoor& text_model, MemoryPressure level) {
  core::log::warn(kTarget, "memory pressure: {}", to_text(level));
  const bool critical = level == MemoryPressure::Critical;
  stt::local::relieve_memory_pressure(engines, critical);
  if (!critical) return;
  // A thread that is gone hands the request back; there is nothing to unload then.
  (void)llm::local::unload(text_model, nullptr);
}

std::unique_ptr<PressureSource> psi_pressure_source(std::filesystem::path file) {
  return std::make_unique<PsiSource>(std::move(file));
}

bool start_memory_pressure_watcher(std::unique_ptr<PressureSource> source, core::threads::Workers& workers,
                                   PressureSources& kept, std::shared_ptr<stt::local::LocalEngines> engines,
                                   std::shared_ptr<llm::local::ModelDoor> text_model) {
  // The handler shares ownership of the engines and the model door, so both stay alive while the
  // thread can still call it.
  auto handler = [engines = std::move(engines), text_model = std::move(text_model)](std::uint64_t pending) {
    on_memory_pressure(*engines, *text_model, level_from_mask(pending));
  };
  // A null source takes the same path as a failed start. In both cases nothing is kept, and a
  // source that failed is destroyed on return.
  if (!source || !source->start(std::move(handler), workers)) {
    core::log::warn(kTarget, "memory pressure is not watched: no dispatch source");
    return false;
  }
  kept.lock_ignoring_poison()->push_back(std::move(source));
  return true;
}

}  // namespace vorbellix::app
