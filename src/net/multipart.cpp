/*
 * Collects form parts in memory and writes them out as one multipart body. Parts are only stored
 * as they are added; each call to body() builds the whole text anew, so a form can be sent again.
 * The body and the content type must come from the same object, since both carry its boundary.
 */
#include "net/multipart.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "core/ids.hpp"

namespace vorbellix::net {

namespace {

std::string random_boundary() {
  std::array<std::uint8_t, 32> bytes{};
  core::ids::random_bytes(bytes.data(), bytes.size());
  std::string out = "vorbellix-";
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A literal '%' is kept, so `a"b` and `a%22b` both come out as `a%22b`.
std::string escape_name(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

}  // namespace

Multipart::Multipart() : boundary_(random_boundary()) {}

// The boundary is used unchecked: the caller must pick one that occurs in no part.
Multipart::Multipart(std::string boundary) : boundary_(std::move(boundary)) {}

Multipart& Multipart::text(std::string name, std::string value) {
  parts_.push_back(Part{std::move(name), std::move(value), false, {}, {}});
  return *this;
}

Multipart& Multipart::file(std::string name, std::string filename, std::string content_type, std::string bytes) {
  // A line break would end the part's header block early.
  std::erase_if(content_type, [](char c) { return c == '\r' || c == '\n'; });
  parts_.push_back(Part{std::move(name), std::move(bytes), true, std::move(filename), std::move(content_type)});
  return *this;
}

std::string Multipart::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::string Multipart::body() const {
  std::string out;
  for (const auto& p : parts_) {
    out += "--" + boundary_ + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + escape_name(p.name) + "\"";
    if (p.is_file) {
      out += "; filename=\"" + escape_name(p.filename) + "\"\r\n";
      out += "Content-Type: " + (p.content_type.empty() ? std::string("application/octet-stream") : p.content_type);
    }
    // Ends the last header, whichever branch wrote it, and adds the blank line before the value.
    out += "\r\n\r\n";
    out += p.value;
    // This line break belongs to the next delimiter, not to the value.
    out += "\r\n";
  }
  out += "--" + boundary_ + "--\r\n";
  return out;
}

Request Multipart::request(std::string url) const { return Request::post(std::move(url), body(), content_type()); }

}  // namespace vorbellix::net
