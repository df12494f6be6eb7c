// Drives `vorbellix mcp` with the MCP SDK's own client over standard input and output, as another
// tool would: initialize, the tool list, then every listed tool with arguments about one meeting.
// Prints one JSON document: {"server": ..., "tools": [names], "calls": {name: result}}.
//   node mcp_client.mjs <sdk folder> <vorbellix> <meeting id> <words of the meeting>
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [sdk, program, meetingId, words] = process.argv.slice(2);
const load = (file) => import(pathToFileURL(path.join(sdk, 'dist', 'esm', file)).href);
const { Client } = await load('client/index.js');
const { StdioClientTransport } = await load('client/stdio.js');

// Arguments for each tool, by the names of its input schema's properties.
function argumentsFor(tool) {
  const props = tool.inputSchema?.properties ?? {};
  const args = {};
  for (const name of Object.keys(props)) {
    if (name === 'id' || name === 'meeting_id') args[name] = meetingId;
    else if (name === 'query') args[name] = words;
    else if (name === 'limit') args[name] = 5;
  }
  return args;
}

const transport = new StdioClientTransport({ command: program, args: ['mcp'], env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'vorbellix-e2e', version: '1.0.0' });
await client.connect(transport);
const out = { server: client.getServerVersion(), tools: [], calls: {} };
const { tools } = await client.listTools();
for (const tool of tools) {
  out.tools.push(tool.name);
  out.calls[tool.name] = await client.callTool({ name: tool.name, arguments: argumentsFor(tool) });
}
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
