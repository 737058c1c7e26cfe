// The reference TypeScript client's side of bench_mcp_stdio: connects its own instance of the
// everything server and makes the given number of sequential echo calls; prints the seconds.
// Arguments: the test peers' folder, the number of calls.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [peers, count] = process.argv.slice(2);
const sdk = (file) => pathToFileURL(path.join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm/client", file)).href;
const { Client } = await import(sdk("index.js"));
const { StdioClientTransport } = await import(sdk("stdio.js"));

const server = path.join(peers, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const transport = new StdioClientTransport({ command: "node", args: [server, "stdio"], stderr: "ignore" });
const client = new Client({ name: "bench", version: "1" });
await client.connect(transport);
const start = process.hrtime.bigint();
for (let i = 0; i < Number(count); i++) await client.callTool({ name: "echo", arguments: { message: "x" } });
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(seconds);
await client.close();
