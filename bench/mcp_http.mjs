// The reference TypeScript client's side of bench_mcp_http: connects to a running everything
// server over Streamable HTTP ("http") or legacy SSE ("sse") and makes the given number of
// sequential echo calls; prints the seconds. Arguments: the test peers' folder, the kind, the
// server's URL, the number of calls.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [peers, kind, url, count] = process.argv.slice(2);
const sdk = (file) => pathToFileURL(path.join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm/client", file)).href;
const { Client } = await import(sdk("index.js"));
const transport =
  kind === "http"
    ? new (await import(sdk("streamableHttp.js"))).StreamableHTTPClientTransport(new URL(url))
    : new (await import(sdk("sse.js"))).SSEClientTransport(new URL(url));
const client = new Client({ name: "bench", version: "1" });
await client.connect(transport);
const start = process.hrtime.bigint();
for (let i = 0; i < Number(count); i++) await client.callTool({ name: "echo", arguments: { message: "x" } });
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(seconds);
await client.close();
process.exit(0);
