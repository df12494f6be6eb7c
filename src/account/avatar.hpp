#pragma once
// The account's picture, kept only on this computer in the running profile's folder: the custom
// avatar the user picks (avatar.png, avatar.jpg or avatar.webp) and the sign-in provider's photo,
// downloaded once and cached as avatars/<user id>.<png|jpg|webp>. Images are recognised by their
// first bytes and stored as they are; nothing is decoded or resized.
//
// The photo download follows at most two redirects by hand, checking each address before it is
// asked, and refuses at connect time any address on this computer or a private network, whatever
// the host name resolved to.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/command_errors.hpp"
#include "core/json.hpp"

namespace vorbellix::platform {
class Shell;
class FileDialogs;
}  // namespace vorbellix::platform

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::account::avatar {

namespace fs = std::filesystem;

inline constexpr std::string_view kTarget = "vorbellix_lib::account::avatar";
// Every image, downloaded or picked: a file of exactly this many bytes passes.
inline constexpr std::size_t kMaxImageBytes = 5u * 1024 * 1024;
inline constexpr auto kPhotoTimeout = std::chrono::seconds(20);
inline constexpr int kMaxPhotoRedirects = 2;

// The user id rule of the photo cache: 1 to 64 of A-Z a-z 0-9 _ - (no dot), so it can name a file.
bool valid_user_id(std::string_view id);

enum class ImageKind { Png, Jpeg, Webp };
// PNG, then JPEG, then WebP by their signatures; none for anything else.
std::optional<ImageKind> image_kind(std::string_view bytes);
std::string_view extension_of(ImageKind kind);
std::string_view mime_type_of(ImageKind kind);

// Whether the program fetches a provider photo from this address: https, a host name (no IP
// literal) with a dot in it, not localhost or a name under it.
bool allowed_photo_url(std::string_view url);
// Whether a connection may go to this numeric address: loopback, private, link-local,
// unique-local and unspecified addresses (IPv4-mapped ones included) are refused.
bool allowed_peer_address(std::string_view ip);

// Reads at most kMaxImageBytes + 1 bytes, so that a larger file is noticed without reading it
// whole. A symbolic link or anything but a regular file is refused.
[[nodiscard]] std::expected<std::string, std::string> read_image_file(const fs::path& path);

// Stores a picked image as the running profile's custom avatar.
[[nodiscard]] std::expected<void, commands::AccountCommandError> save_custom_avatar(const fs::path& path);
// Deletes avatar.png, avatar.jpg and avatar.webp in this order; a missing one is no failure, any
// other failure stops at once.
[[nodiscard]] std::expected<void, std::string> remove_custom_avatar(const fs::path& folder);
// Builds the account view, sends it as "account://changed" and returns it.
core::json::OrderedJson apply_custom_avatar(Runtime& rt, platform::Shell& app);
// The body of `account_pick_avatar`: the view, null when the user cancelled, or the error.
[[nodiscard]] std::expected<core::json::OrderedJson, commands::AccountCommandError> pick_avatar(Runtime& rt, platform::Shell& app,
                                                                                              platform::FileDialogs* dialogs);

// Where a test's photo host lives: curl resolver entries ("host:port:127.0.0.1"), the CA file
// that signed its certificate, and the "ip:port" peers let through the address check.
struct PhotoTestRoute {
  std::vector<std::string> resolve;
  std::string ca_file;
  std::vector<std::string> admitted_peers;
};

struct PhotoFetchStats {
  std::size_t body_bytes = 0;  // bytes of answer bodies taken in, over every hop
  int requests = 0;
};

class PhotoClient {
 public:
  // The system's resolver and certificate store.
  PhotoClient() = default;
  // Tests only: reaches a fake photo host on 127.0.0.1.
  explicit PhotoClient(PhotoTestRoute route) : route_(std::move(route)) {}

  // The image bytes, or the text that ends the download.
  [[nodiscard]] std::expected<std::string, std::string> fetch(const std::string& url, PhotoFetchStats* stats = nullptr) const;

 private:
  std::optional<PhotoTestRoute> route_;
};

// Fetches the photo and caches it as <folder>/avatars/<user id>.<ext>; the text of a failure.
// On success sends "account://changed" and asks `rt`'s sync hook to align with the account.
[[nodiscard]] std::expected<void, std::string> download_provider_photo(Runtime& rt, platform::Shell& app,
                                                                       const fs::path& folder, const std::string& url,
                                                                       const std::string& user_id);
// The download as a task of `rt`; a failure is only logged.
void spawn_photo_download(Runtime& rt, platform::Shell& app, const fs::path& folder, const std::string& url,
                          const std::string& user_id);

// Writes `bytes` into a new file beside `final_path` under a name no other writer uses
// ("<final>.<unique>.part"), flushed; a link is never followed into. The temporary file's path.
[[nodiscard]] std::expected<fs::path, std::string> write_temporary(const fs::path& final_path, std::string_view bytes);
// write_temporary, then a rename into place, so readers see one whole file.
[[nodiscard]] std::expected<void, std::string> write_replacing(const fs::path& final_path, std::string_view bytes);

}  // namespace vorbellix::account::avatar
