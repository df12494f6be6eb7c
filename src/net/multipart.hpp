#pragma once
// multipart/form-data bodies: text fields and files, in the order they are added. The boundary is
// fresh and random for every form (256 bits), so it cannot be guessed from outside and does not
// occur in the parts. Names and file names are written as browsers write them: '"', CR and LF
// become %22, %0D and %0A.
#include <string>
#include <vector>

#include "net/http.hpp"

namespace vorbellix::net {

class Multipart {
 public:
  Multipart();
  explicit Multipart(std::string boundary);

  Multipart& text(std::string name, std::string value);
  Multipart& file(std::string name, std::string filename, std::string content_type, std::string bytes);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>"
  std::string content_type() const;
  std::string body() const;
  // A POST of this form to `url`.
  Request request(std::string url) const;

 private:
  struct Part {
    std::string name;
    std::string value;
    bool is_file = false;
    std::string filename;
    std::string content_type;
  };
  std::string boundary_;
  std::vector<Part> parts_;
};

}  // namespace vorbellix::net
