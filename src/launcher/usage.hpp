#pragma once
#include <string_view>

namespace vorbellix::launcher {

// The usage text of the command line (578 bytes, ending in a line feed).
inline constexpr std::string_view kUsage =
    "vorbellix \xE2\x80\x94 dictation for Linux\n"
    "\n"
    "  vorbellix                      open the app\n"
    "  vorbellix --toggle             start or stop a dictation\n"
    "  vorbellix --start              start one\n"
    "  vorbellix --stop               stop one and inject\n"
    "  vorbellix --cancel             stop one and throw it away\n"
    "  vorbellix transcribe FILE      transcribe a wav file\n"
    "  vorbellix status               what is configured, and whether it runs\n"
    "  vorbellix mcp                  meeting notes as an MCP server (stdio)\n"
    "  vorbellix --help\n"
    "\n"
    "  --json   machine-readable output, for transcribe and status\n";

}  // namespace vorbellix::launcher
