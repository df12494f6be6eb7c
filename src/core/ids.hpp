#pragma once
// UUIDs in their text form (lower-case, 8-4-4-4-12).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::core::ids {

using Uuid = std::array<std::uint8_t, 16>;

std::string to_text(const Uuid& u);
std::optional<Uuid> parse(std::string_view text);
bool is_uuid(std::string_view text);

Uuid v4_bytes();
std::string v4();
// Name-based (SHA-1) UUID in a namespace.
std::string v5(const Uuid& ns, std::string_view name);
// Time-ordered UUID: the first 48 bits are the Unix time in milliseconds, the rest random.
std::string v7(std::int64_t unix_ms);

// Standard namespaces.
extern const Uuid kNamespaceDns;
extern const Uuid kNamespaceUrl;

// Random bytes from the system's cryptographic source.
void random_bytes(std::uint8_t* out, std::size_t n);

}  // namespace vorbellix::core::ids
