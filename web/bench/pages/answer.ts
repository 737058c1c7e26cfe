// The texts the front-end benches render: one long model answer, the history of a long chat and
// the pieces a streamed answer arrives in. Built from a fixed seed, so every page and every run
// sees the same characters.

const WORDS = (
  "модель ответ файл функция значение список таблица запрос строка сервер клиент поток данные " +
  "проверка ошибка результат вызов агент шаг правка каталог настройка параметр индекс ключ " +
  "the cache keeps every parsed entry until the next build writes a fresh index for the tree"
).split(" ");

/** A small linear congruential generator: the same numbers on every page. */
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function sentence(next: () => number, words: number): string {
  const out: string[] = [];
  for (let i = 0; i < words; i++) {
    const w = WORDS[Math.floor(next() * WORDS.length)];
    const r = next();
    if (r < 0.04) out.push(`**${w}**`);
    else if (r < 0.08) out.push(`\`${w}_${i}\``);
    else if (r < 0.1) out.push(`[${w}](https://docs.example.org/${w.length}/${i})`);
    else out.push(w);
  }
  const s = out.join(" ");
  return s.charAt(0).toUpperCase() + s.slice(1) + ".";
}

function paragraph(next: () => number): string {
  return Array.from({ length: 3 + Math.floor(next() * 4) }, () => sentence(next, 8 + Math.floor(next() * 10))).join(" ");
}

const CODE: Record<string, (i: number) => string> = {
  python: (i) =>
    `def load_${i}(path: str) -> dict:\n    """Reads the entry file."""\n    with open(path, encoding="utf-8") as f:\n        data = json.load(f)\n    return {k: v for k, v in data.items() if v is not None and k != "skip_${i}"}\n\nfor n in range(${i}):\n    print(f"step {n}: {load_${i}('a.json')}")`,
  typescript: (i) =>
    `export interface Entry${i} {\n  id: string;\n  size: number;\n  tags: readonly string[];\n}\n\nexport function pick${i}(items: Entry${i}[], limit = ${i + 3}): Entry${i}[] {\n  return items.filter((e) => e.size > 0 && e.tags.includes("keep")).slice(0, limit);\n}`,
  bash: (i) => `#!/usr/bin/env bash\nset -euo pipefail\nfor f in build/*.log; do\n  grep -c "error ${i}" "$f" || true\ndone\ntar -czf logs-${i}.tar.gz build/ && echo "done ${i}"`,
  json: (i) => `{\n  "name": "entry-${i}",\n  "version": "1.${i}.0",\n  "enabled": true,\n  "limits": { "rows": ${i * 10}, "columns": 12 },\n  "tags": ["a", "b", "c"]\n}`,
  go: (i) =>
    `package main\n\nimport "fmt"\n\nfunc sum${i}(xs []int) (total int) {\n\tfor _, x := range xs {\n\t\ttotal += x\n\t}\n\treturn\n}\n\nfunc main() {\n\tfmt.Println(sum${i}([]int{1, 2, ${i}}))\n}`,
  rust: (i) =>
    `fn parse_${i}(line: &str) -> Option<(String, u32)> {\n    let (key, value) = line.split_once('=')?;\n    Some((key.trim().to_owned(), value.trim().parse().ok()?))\n}\n\nfn main() {\n    println!("{:?}", parse_${i}("size = ${i}"));\n}`,
  sql: (i) =>
    `SELECT c.id, c.title, COUNT(m.id) AS messages\nFROM chats c\nLEFT JOIN messages m ON m.chat_id = c.id\nWHERE c.updated_at > ${1700000000 + i}\nGROUP BY c.id, c.title\nORDER BY messages DESC\nLIMIT ${i + 10};`,
  "": (i) => `const total${i} = items.reduce((sum, item) => sum + item.price * item.count, 0);\nconsole.log("total", total${i});`,
};
const LANGUAGES = Object.keys(CODE);

const DISPLAY = [
  "\\int_0^\\infty e^{-x^2}\\,dx = \\frac{\\sqrt{\\pi}}{2}",
  "\\sum_{k=1}^{n} k^2 = \\frac{n(n+1)(2n+1)}{6}",
  "\\mathbf{A}\\mathbf{x} = \\lambda \\mathbf{x}, \\quad \\det(\\mathbf{A} - \\lambda I) = 0",
  "f(x) = \\begin{cases} x^2 & x \\ge 0 \\\\ -x & x < 0 \\end{cases}",
  "\\nabla \\cdot \\mathbf{E} = \\frac{\\rho}{\\varepsilon_0}",
];
const INLINE = ["e^{i\\pi} + 1 = 0", "a^2 + b^2 = c^2", "\\sqrt{x_1^2 + x_2^2}", "O(n \\log n)", "\\frac{1}{1 - q}"];

function table(next: () => number, rows: number): string {
  const head = "| Параметр | Значение | Описание |\n| --- | ---: | --- |";
  const body = Array.from({ length: rows }, (_, i) => `| \`key_${i}\` | ${Math.floor(next() * 1000)} | ${sentence(next, 5)} |`);
  return [head, ...body].join("\n");
}

/**
 * An answer of about `size` characters with exactly `codeBlocks` fenced blocks and `formulas`
 * formulas (half shown as blocks, half inline), spread evenly between headings, paragraphs, lists
 * and tables.
 */
export function longAnswer(size = 200_000, codeBlocks = 50, formulas = 20, seed = 7): string {
  const next = random(seed);
  const sections: string[] = [];
  for (let i = 0; i < codeBlocks; i++) {
    const lang = LANGUAGES[i % LANGUAGES.length];
    const parts = [`## ${i + 1}. ${sentence(next, 4).slice(0, -1)}`, paragraph(next)];
    if (i < formulas) {
      const f = Math.floor(i / 2);
      if (i % 2 === 0) parts.push(`$$\n${DISPLAY[f % DISPLAY.length]}\n$$`);
      else parts.push(`Оценка: $$${INLINE[f % INLINE.length]}$$ — ${sentence(next, 6)}`);
    }
    parts.push("```" + lang + "\n" + CODE[lang](i) + "\n```");
    sections.push(parts.join("\n\n"));
  }
  // The rest of the length goes to prose, lists and tables between the sections.
  let length = sections.reduce((n, s) => n + s.length + 2, 0);
  const fillers: string[][] = sections.map(() => []);
  for (let k = 0; length < size; k++) {
    const r = next();
    const piece =
      r < 0.6
        ? paragraph(next)
        : r < 0.85
          ? Array.from({ length: 4 }, (_, j) => `${j + 1}. ${sentence(next, 7)}`).join("\n")
          : table(next, 4);
    fillers[k % sections.length].push(piece);
    length += piece.length + 2;
  }
  return sections.map((s, i) => [s, ...fillers[i]].join("\n\n")).join("\n\n") + "\n";
}

/** A shorter answer of the chat's history: a paragraph or two, sometimes a list or a code block. */
export function historyAnswer(i: number): string {
  const next = random(1000 + i);
  const parts = [paragraph(next)];
  if (i % 3 === 0) parts.push(Array.from({ length: 3 }, () => `- ${sentence(next, 6)}`).join("\n"));
  if (i % 4 === 0) {
    const lang = LANGUAGES[i % LANGUAGES.length];
    parts.push("```" + lang + "\n" + CODE[lang](i) + "\n```");
  }
  parts.push(paragraph(next));
  return parts.join("\n\n");
}

export function historyQuestion(i: number): string {
  return sentence(random(5000 + i), 10 + (i % 7)).replace(/\.$/, "?");
}

/** The answer cut into `count` pieces of nearly equal length, in order, as a stream brings them. */
export function deltasOf(text: string, count: number): string[] {
  const out: string[] = [];
  let at = 0;
  for (let i = 0; i < count; i++) {
    const end = Math.round(((i + 1) * text.length) / count);
    out.push(text.slice(at, end));
    at = end;
  }
  return out;
}
