#pragma once
// The fixed texts that tie derived keys and authenticated data to their one use. Every device of an
// account, in every version that must read what was sealed before, uses exactly these bytes:
// changing any of them makes every sealed record and every wrapped key unreadable. All four differ.
// tests/fixtures/make_sync_vectors.py holds its own copy, and the frozen vectors fail on a change.
#include <string_view>

namespace vorbellix_sync::labels {

// First part of a sealed record's authenticated data.
inline constexpr std::string_view kRecordDomain = "vorbellix-sync record v1";
// HKDF-SHA256 info of the 32-byte record encryption key.
inline constexpr std::string_view kEncryptionKeyInfo = "vorbellix-sync encryption key v1";
// HKDF-SHA256 info of the 16-byte id namespace.
inline constexpr std::string_view kIdNamespaceInfo = "vorbellix-sync id namespace v1";
// First part of a wrapped master key's authenticated data.
inline constexpr std::string_view kWrapDomain = "vorbellix-sync wrapped master key v1";

}  // namespace vorbellix_sync::labels
