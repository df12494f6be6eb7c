/*
 * Routes a command-line call: quick commands answer first, transcribe runs a file through the
 * speech engines, and what remains is served as MCP over standard input and output.
 */
#include "app/internal/dispatch.hpp"

#include <ostream>

#include "assets/context.hpp"
#include "cli/transcribe.hpp"
#include "meeting/exchange/mcp.hpp"
#include "platform/plugins/single_instance.hpp"

namespace vorbellix::app {

launcher::entry::Dispatch dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                                   std::shared_ptr<account::Runtime> account) {
  if (auto quick = launcher::entry::dispatch_quick(args, out, err)) return *quick;
  // An empty argument list has to be answered by dispatch_quick, as this line and args[0] need one
  // element.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // `status`, asked meanwhile, counts this call as running.
  const auto running = platform::plugins::CommandMark::take(assets::identity().identifier);
  if (args[0] == "transcribe") {
    stt::SpeechEngines speech;
    // The key source shares ownership of the account runtime.
    speech.keys = [account] { return account; };
    return {false, cli::transcribe_file(speech, rest, out, err)};
  }
  return {false, meeting::mcp::serve_stdio()};
}

}  // namespace vorbellix::app
