// The ZIP container of the Word export, written field by field. Layout, all numbers little-endian:
//   per entry   local header (30 bytes + name), then the stored bytes; no data descriptor
//   then        one central record per entry (46 bytes + name), in the same order
//   last        the end record (22 bytes)
// Every entry is stored (method 0) with names in UTF-8 (flag 0x0800), version 2.0, the DOS time 0
// and date 0x0021 (1980-01-01 00:00), and no extra fields or comments, so the same entries always
// give the same bytes. ZIP64 is never written: an archive that would need it is refused.
#include <zlib.h>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "meeting/exchange/exchange.hpp"

namespace vorbellix::meeting::exchange {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034B50;    // "PK\3\4"
constexpr std::uint32_t kCentralRecord = 0x02014B50;  // "PK\1\2"
constexpr std::uint32_t kEndRecord = 0x06054B50;      // "PK\5\6"
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = 0x0021;

// 0xFFFF and 0xFFFFFFFF are the markers that send a reader to ZIP64 fields, so they are never values.
constexpr std::uint64_t kMax16 = 0xFFFE;
constexpr std::uint64_t kMax32 = 0xFFFF'FFFE;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

struct Placed {
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// From the flags to the extra field's length: what the local header and the central record share.
void put_entry_fields(std::string& out, const Placed& p, std::uint16_t name_length) {
  put16(out, kUtf8Names);
  put16(out, kStored);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, p.crc);
  put32(out, p.size);  // compressed
  put32(out, p.size);  // uncompressed
  put16(out, name_length);
  put16(out, 0);  // extra field
}

std::string too_large(std::string_view what) {
  return fmt::format("the document cannot be packed: its {} pass what a ZIP file without ZIP64 holds", what);
}

}  // namespace

std::expected<std::string, std::string> write_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  if (entries.size() > kMax16) return std::unexpected(too_large("entries"));
  std::string out;
  std::vector<Placed> placed;
  placed.reserve(entries.size());
  for (const auto& [name, bytes] : entries) {
    if (name.size() > kMax16) return std::unexpected(too_large("names"));
    if (bytes.size() > kMax32 || out.size() > kMax32) return std::unexpected(too_large("sizes"));
    const Placed p{static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0),
                                                      reinterpret_cast<const Bytef*>(bytes.data()), bytes.size())),
                   static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(out.size())};
    put32(out, kLocalHeader);
    put16(out, kVersion);  // needed to extract
    put_entry_fields(out, p, static_cast<std::uint16_t>(name.size()));
    out += name;
    out += bytes;
    placed.push_back(p);
  }
  const std::size_t directory_offset = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].first;
    put32(out, kCentralRecord);
    put16(out, kVersion);  // made by
    put16(out, kVersion);  // needed to extract
    put_entry_fields(out, placed[i], static_cast<std::uint16_t>(name.size()));
    put16(out, 0);  // comment
    put16(out, 0);  // disk number start
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, placed[i].offset);
    out += name;
  }
  const std::size_t directory_size = out.size() - directory_offset;
  if (directory_offset > kMax32 || directory_size > kMax32) return std::unexpected(too_large("sizes"));
  put32(out, kEndRecord);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk of the central directory
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory_size));
  put32(out, static_cast<std::uint32_t>(directory_offset));
  put16(out, 0);  // comment
  return out;
}

}  // namespace vorbellix::meeting::exchange
