#pragma once
// The signed-update facility: the release feed, the download of an offered release beside the
// running executable, its minisign signature checked against the release key compiled into the
// program, and the swap of the executable followed by a restart.
//
// Feed: one JSON document, {"version", "notes", "platforms": {"linux-x86_64": {"url", "signature"}},
// "min_macos"?}; a 204 answer, or a version not newer than the running one, offers nothing. The
// signature is the text of the release's .minisig file, or that text in base64.
//
// Nothing of a download is run or put in place before its signature verifies; a download that
// fails, or does not verify, is deleted and the program stays as it was. Feed and release are
// fetched over https only (plain http only on this computer's loopback, for tests), by the HTTP
// helper process unless the caller hands in a client of its own (net::ClientOptions::own_process).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "net/http.hpp"

namespace vorbellix::update {

namespace fs = std::filesystem;

inline constexpr std::string_view kFacilityTarget = "vorbellix_shell::updater";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// A minisign public key: its key id and the Ed25519 key.
struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// A minisign signature: prehashed ("ED", BLAKE2b-512 of the file) or over the file itself ("Ed").
struct Signature {
  bool prehashed = true;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The key from the configuration: a minisign public key file in base64, or the key line itself.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// The .minisig text, or that text in base64.
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view text);
// Checks the file against the signature and the key, reading the file in pieces for a prehashed
// signature (constant memory), or mapped for one over the whole file.
[[nodiscard]] std::expected<void, std::string> verify_file(const fs::path& file, const Signature& sig, const PublicKey& key);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
  core::json::Json raw;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;
};

// Whether the program fetches from this address: https, or http to loopback.
bool allowed_update_url(std::string_view url);
// Semantic-version precedence: true when `offered` is newer than `current`.
[[nodiscard]] std::expected<bool, std::string> newer_version(std::string_view offered, std::string_view current);

// The version a signature's trusted comment carries: the word after "vorbellix" ("vorbellix 2.0.0",
// "vorbellix v2.0.0"), among other words; none when no such word reads as a version.
std::optional<std::string> signed_version(std::string_view trusted_comment);
// Whether the signed release may replace the running program: its trusted comment names a version
// newer than `current`, and the same one the feed `offered`. The error text says which it is not.
[[nodiscard]] std::expected<void, std::string> signed_release_is_newer(std::string_view trusted_comment,
                                                                     std::string_view offered, std::string_view current);

struct Progress {
  std::uint64_t chunk = 0;
  std::optional<std::uint64_t> total;
};

class Updater {
 public:
  // Checks the key and the feed addresses; the error text when either does not do.
  [[nodiscard]] static std::expected<Updater, std::string> build(UpdaterConfig config, std::string current_version,
                                                               std::shared_ptr<const net::HttpClient> http = nullptr);

  // An offered release, nothing when none is newer, or the error text.
  [[nodiscard]] std::expected<std::optional<Release>, std::string> check() const;
  // Streams the release into a new file in `folder`; `on_chunk` for each piece received. The file,
  // or the error text with nothing left behind.
  [[nodiscard]] std::expected<fs::path, std::string> download(const Release& release, const fs::path& folder,
                                                            const std::function<void(const Progress&)>& on_chunk) const;
  // Checks the downloaded file; a file that does not verify is deleted.
  [[nodiscard]] std::expected<void, std::string> verify(const Release& release, const fs::path& file) const;
  // Puts the verified file in place of `executable` (mode kept), by a rename; the file is gone after.
  [[nodiscard]] std::expected<void, std::string> install(const fs::path& file, const fs::path& executable) const;

 private:
  Updater() = default;
  UpdaterConfig config_;
  PublicKey key_;
  std::string current_;
  std::shared_ptr<const net::HttpClient> http_;
};

// Starts the program at `executable` again in place of this process, with this process's
// arguments; returns only on failure, with its text.
std::string restart_process(const fs::path& executable);

}  // namespace vorbellix::update
