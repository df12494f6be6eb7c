#pragma once
// Model downloads from the public model hub into the models folder. A file is fetched into
// "<file>.part" beside its final path, resumed from there with a Range request, hashed with
// SHA-256 while it streams, and given its final name only once its digest matches the catalog.
// Free space is checked first, progress goes out as "model://progress" events, and a cancel takes
// effect before the next piece of the body is written, or at once while the hub is silent. A body
// longer than its file is taken only up to the file's size; a hub silent past the idle limit ends
// the download.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "models/registry.hpp"
#include "net/limits.hpp"

namespace vorbellix::models::download {

using registry::CatalogModel;

inline constexpr std::string_view kHubBase = "https://huggingface.co";
// The environment variable that puts another hub in its place (a stand-in on this computer).
inline constexpr std::string_view kHubBaseVariable = "VX_MODEL_HUB_BASE";
inline constexpr std::string_view kUserAgent = "Vorbellix/1.4.1";
// Added to every space requirement.
inline constexpr std::uint64_t kSpaceMargin = 536'870'912;
inline constexpr std::string_view kProgressEvent = "model://progress";

struct DownloadError {
  enum class Kind { NoSpace, Network, Checksum, Cancelled, Io, Busy, Unreachable };
  Kind kind = Kind::Network;
  std::uint64_t needed = 0;     // NoSpace
  std::uint64_t available = 0;  // NoSpace
  // Network: the text; Checksum: the file name; Io: the path; Busy: the model id; Unreachable: the
  // model's name
  std::string text;
  std::string detail;           // Io: the system error's text

  static DownloadError no_space(std::uint64_t needed, std::uint64_t available);
  static DownloadError network(std::string text);
  static DownloadError checksum(std::string filename);
  static DownloadError cancelled();
  static DownloadError io(const std::filesystem::path& path, std::string detail);
  static DownloadError busy(std::string model_id);
  // The download server could not be reached at all (no network, no name resolution, refused).
  static DownloadError unreachable(std::string model_name);
  std::string message() const;
  bool operator==(const DownloadError&) const = default;
};

std::string fmt_download_error(const DownloadError& error);

// Free bytes at the path (f_bavail * f_frsize), or at its nearest existing ancestor.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> available_space(const std::filesystem::path& path);
using FreeSpace = std::function<std::expected<std::uint64_t, std::error_code>(const std::filesystem::path&)>;

// "<final path>.part".
std::filesystem::path partial_file_path(const std::filesystem::path& final_path);
// Where a fetch of the file resumes: `expected` when the final file is in place at that size
// (`integrity::in_place`; one cut short or grown is fetched again); the partial file's length when
// it is shorter than `expected`; else 0.
std::uint64_t partial_len(const std::filesystem::path& final_path, std::uint64_t expected);
// The bytes of the model still to fetch.
std::uint64_t model_files_status(const CatalogModel& model);
// True when the file's SHA-256 is exactly `expected` (lower-case hexadecimal).
[[nodiscard]] std::expected<bool, std::error_code> file_has_sha256(const std::filesystem::path& path, std::string_view expected);

using Emit = std::function<void(std::string_view event, const core::json::Json& payload)>;

// One model download's progress: reports about once per 1 % of the total and always at the end.
struct ProgressReporter {
  std::string model_id;
  std::uint64_t total = 0;
  std::uint64_t last_sent = 0;
  Emit emit;
};
void emit_progress(ProgressReporter& reporter, std::uint64_t downloaded, std::uint64_t total);

// Finds a model of the main table by id (the catalog's `find_model`; tests hand in their own).
using Lookup = std::function<const CatalogModel*(std::string_view id)>;

// The running-download slot of the application: the id of the model whose download is registered.
using DownloadSlot = core::Guarded<std::optional<std::string>>;

// Registers the model in the slot: "download lock poisoned", or "{id} is already downloading" with
// the id already in the slot.
[[nodiscard]] std::expected<void, std::string> begin_download(DownloadSlot& slot, std::string_view model_id);
// Empties the slot (a poisoned slot is left as it is).
void end_download(DownloadSlot& slot);

// The downloader the application keeps for its whole life: where the hub is, how free space is
// read, and which models are being written right now.
class Downloads {
 public:
  // `hub_base` replaces the public hub (tests point it at a fake one); `free_space` replaces the
  // file-system query; `limits` bound a file's answer (its silence; its length is the catalog's).
  explicit Downloads(std::string hub_base = std::string(kHubBase), FreeSpace free_space = available_space,
                     net::AnswerLimits limits = net::answer_limits(net::AnswerKind::ModelFile));

  // Fetches every missing file of one model. Two runs for the same model never overlap: the second
  // fails with Busy while the first runs.
  [[nodiscard]] std::expected<void, DownloadError> download_model_files(const CatalogModel& model, const std::atomic<bool>& cancel,
                                                                        ProgressReporter* progress);

  // The command bodies; each failure is the text the command answers. `cancel` is the
  // application's cancel flag, cleared when they start.
  [[nodiscard]] std::expected<void, std::string> download_bundle(DownloadSlot& slot, std::atomic<bool>& cancel,
                                                                 std::span<const std::string> model_ids, const Emit& emit,
                                                                 const Lookup& find = registry::find_model);
  [[nodiscard]] std::expected<void, std::string> download_model(DownloadSlot& slot, std::atomic<bool>& cancel,
                                                                std::string_view model_id, const Emit& emit,
                                                                const Lookup& find = registry::find_model);
  // The meeting models; they do not take the slot and cannot be cancelled.
  [[nodiscard]] std::expected<void, std::string> download_refine_models();
  [[nodiscard]] std::expected<void, std::string> download_voice_model();

 private:
  // Fetches the models in order with a private cancel flag and no progress.
  [[nodiscard]] std::expected<void, std::string> download_unregistered(std::span<const CatalogModel> models);
  // After a model download: fetches the voice-activity model when this computer has no copy of it.
  void fetch_voice_activity_model();
  [[nodiscard]] std::expected<void, DownloadError> fetch_file(const CatalogModel& model, const registry::ModelFile& file,
                                                              const std::filesystem::path& final_path, std::uint64_t& downloaded,
                                                              std::uint64_t total, const std::atomic<bool>& cancel,
                                                              ProgressReporter* progress);
  std::optional<DownloadError> check_space(const std::filesystem::path& at, std::uint64_t to_fetch) const;

  std::string hub_base_;
  FreeSpace free_space_;
  net::AnswerLimits limits_;
  core::Guarded<std::set<std::string, std::less<>>> writing_{"model download"};
};

}  // namespace vorbellix::models::download
