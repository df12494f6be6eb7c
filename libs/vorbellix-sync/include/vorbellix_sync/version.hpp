#pragma once
namespace vorbellix_sync {
// Version of the sealed record format this library writes.
inline constexpr int kFormatVersion = 1;
int format_version();
}  // namespace vorbellix_sync
