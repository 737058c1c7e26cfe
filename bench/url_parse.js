// Times `new URL()` over the URL corpus; prints ns per URL. Usage: node url_parse.js <corpus.json> <rounds>
const fs = require('fs');
const entries = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const rounds = Number(process.argv[3] || 2000);
let sink = 0;
function parseAll() {
  for (const e of entries) {
    try {
      const u = e.base === undefined ? new URL(e.input) : new URL(e.input, e.base);
      sink += u.href.length;
    } catch (_) {
      sink += 1;
    }
  }
}
for (let i = 0; i < 50; i++) parseAll();
const start = process.hrtime.bigint();
for (let i = 0; i < rounds; i++) parseAll();
const ns = Number(process.hrtime.bigint() - start) / (rounds * entries.length);
process.stdout.write(ns.toFixed(1) + '\n');
if (sink < 0) console.error(sink);
