#include "app/internal/dispatch.hpp"

#include <ostream>

#include "cli/transcribe.hpp"
#include "meeting/exchange/mcp.hpp"

namespace vorbellix::app {

launcher::entry::Dispatch dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                                   std::shared_ptr<account::Runtime> account) {
  if (auto quick = launcher::entry::dispatch_quick(args, out, err)) return *quick;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "transcribe") {
    stt::SpeechEngines speech;
    speech.keys = [account] { return account; };
    return {false, cli::transcribe_file(speech, rest, out, err)};
  }
  return {false, meeting::mcp::serve_stdio()};
}

}  // namespace vorbellix::app
