#include "commands/recording.hpp"

namespace vorbellix::commands {

platform::UriResponse serve_recording(platform::Shell&, const platform::UriRequest&) {
  platform::UriResponse r;
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "recording not found";
  return r;
}

}  // namespace vorbellix::commands
