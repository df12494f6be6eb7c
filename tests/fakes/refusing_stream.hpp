#pragma once
// An output stream that takes nothing, as standard output on a full disk or a closed pipe: every
// write fails and leaves the stream's failbit set.
#include <ostream>
#include <streambuf>

namespace vorbellix::testing {

class RefusingStream : public std::ostream {
 public:
  RefusingStream() : std::ostream(&refusing_) {}

 private:
  struct Refusing : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  };
  Refusing refusing_;
};

}  // namespace vorbellix::testing
