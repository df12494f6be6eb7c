#pragma once
// The meetings MCP server over standard input and output (one JSON-RPC message per line; a line
// longer than 1 MiB is read to its end and dropped).
namespace vorbellix::meeting::mcp {

// Serves until standard input ends; returns the process exit code.
int serve_stdio();

}  // namespace vorbellix::meeting::mcp
