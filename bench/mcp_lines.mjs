// Node's side of bench_mcp_lines: reads the given file of JSON-RPC lines from a `cat` child's
// stdout with readline and parses each line with JSON.parse, as a Node MCP client would read a
// stdio server. Prints the seconds from starting the child to its last line, and the number of
// lines parsed. Arguments: the file.
import { spawn } from "node:child_process";
import { once } from "node:events";
import readline from "node:readline";

const [file] = process.argv.slice(2);
const start = process.hrtime.bigint();
const child = spawn("/bin/cat", [file], { stdio: ["ignore", "pipe", "ignore"] });
const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
let count = 0;
let last;
lines.on("line", (line) => {
    if (line.trim() === "") return;
    last = JSON.parse(line);
    count++;
});
await once(lines, "close");
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
if (last?.id !== 1) process.exit(1);
console.log(seconds, count);
