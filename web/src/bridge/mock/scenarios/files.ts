import type { Scenario } from "../mock_bridge";

// The file commands of messages and screenshots. `fs_read` answers pictures with a small drawn
// screenshot and other files with a line of text; `open_link` resolves a chat link the way the
// program does. Any path under "/missing/" fails with the back end's text, so a page can show its
// failure toasts. Every call is in the mock's recorded calls.

/** A 96 × 64 picture in four colour fields. */
export const SCREENSHOT_DATA = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAGAAAABACAYAAADlNHIOAAAArElEQVR4Ae3BQQ0CAQDEwNIgBiE8kHAyEMIPTbjBA8hoLtmZy/f5+HFij9ubM5NJyaRkUjIpmZRMSiYlk5JJyaRkUjIpmZRMSiYlk5JJyaRkUjIpmZRMSiYlk5JJyaRkUjIpmZRMSiZ1fR0HZ3bnw5nJpGRSMimZlExKJiWTkknJpGRSMimZlExKJiWTkknJpGRSMimZlExKJiWTkknJpGRSMimZlExKJiWT+gO4JQZtV5uGKQAAAABJRU5ErkJggg==";

export const MISSING = "файл не найден";

const IMAGE = /\.(png|jpe?g|gif|webp|bmp|avif)$/i;
const PROGRAM = /\.(sh|exe|bat|cmd|command|app)$/i;

function fail(path: unknown): void {
  if (typeof path !== "string" || path === "" || path.startsWith("/missing/")) throw MISSING;
}

function decoded(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** The absolute path and line of a link target: "file://" cut, a relative path joined to the folder. */
function resolveLink(href: string, cwd: string | null): { path: string; line: number | null } {
  let target = decoded(href).replace(/^file:\/\//i, "");
  let line: number | null = null;
  const mark = /#L(\d+)$/.exec(target);
  if (mark) {
    line = Number(mark[1]);
    target = target.slice(0, mark.index);
  }
  const absolute = target.startsWith("/") || /^[a-z]:[\\/]/i.test(target);
  return { path: absolute || !cwd ? target : `${cwd.replace(/\/+$/, "")}/${target}`, line };
}

/** A one-page PDF with a filled square, its cross-reference offsets counted so a reader accepts it. */
function smallPdf(): string {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
    "<< /Length 35 >>\nstream\n0.9 0.5 0.1 rg 20 20 160 160 re f\nendstream",
  ];
  let out = "%PDF-1.4\n";
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return btoa(out);
}

export const PDF_BASE64 = smallPdf();

const JS_TEXT = "/* Панель проекта:\n   многострочный комментарий\n   <img src=x onerror=alert(1)> */\nexport const pane = \"<b>\";\n";
const RS_TEXT = ["fn main() {", "    let a = 1;", "    let b = 2;", "    println!(\"{}\", a + b);", "    let c = a * b;", "}", ""].join("\n");

/** The project tree every folder shows: by the name of the listed folder, the same at any root. */
function listing(path: string): { name: string; dir: boolean; size: number; ignored?: boolean }[] {
  const name = path.replace(/\/+$/, "").split("/").pop() ?? "";
  if (name === "empty" || path.startsWith("/empty/")) return [];
  if (name === "locked") throw "нет доступа к папке";
  if (name === "src") return [{ name: "main", dir: true, size: 0 }, { name: "a.rs", dir: false, size: RS_TEXT.length }, { name: "main.js", dir: false, size: JS_TEXT.length }];
  if (name === "main") return [{ name: "manual.md", dir: false, size: 20 }, { name: "other.txt", dir: false, size: 5 }];
  if (name === "docs") return [{ name: "guide.md", dir: false, size: 10 }];
  return [
    { name: "docs", dir: true, size: 0 },
    { name: "locked", dir: true, size: 0 },
    { name: "node_modules", dir: true, size: 0, ignored: true },
    { name: "src", dir: true, size: 0 },
    { name: "README.md", dir: false, size: 120 },
    { name: "app.bin", dir: false, size: 4096 },
    { name: "big.log", dir: false, size: 307_200 },
    { name: "bad.pdf", dir: false, size: 3 },
    { name: "doc.pdf", dir: false, size: 400 },
    { name: "evil.txt", dir: false, size: 40 },
    { name: "image.png", dir: false, size: 1834 },
    { name: "odd.dat", dir: false, size: 9 },
    { name: "report.docx", dir: false, size: 9000 },
  ];
}

/** Special files of the tree by name; null for any other. */
function special(path: string): Record<string, unknown> | null {
  const name = path.split("/").pop() ?? "";
  switch (name) {
    case "README.md":
      return { text: "# Проект\n\nПанель **проекта** и её вкладки.\n\n```js\nconst a = 1;\n```\n", size: 120 };
    case "app.bin":
      return { binary: true, size: 4096 };
    case "big.log":
      return { tooBig: true, size: 307_200 };
    case "doc.pdf":
      return { pdf: PDF_BASE64, size: 400 };
    case "bad.pdf":
      return { pdf: "%%%не base64%%%", size: 3 };
    case "report.docx":
      return { document: true, text: "Отчёт за квартал\nВыручка выросла.", size: 9000 };
    case "evil.txt":
      return { text: "<img src=x onerror=alert(1)>\n", size: 30 };
    case "main.js":
      return { text: JS_TEXT, size: JS_TEXT.length };
    case "a.rs":
      return { text: RS_TEXT, size: RS_TEXT.length };
    case "odd.dat":
      return { size: 9 };
    default:
      return null;
  }
}

/** Grep hits: "many" gives 200, "few" 199, "none" nothing, anything else three over two files. */
function grep(query: string): { path: string; line: number; text: string }[] {
  const count = query === "many" ? 200 : query === "few" ? 199 : query === "none" ? 0 : -1;
  if (count >= 0) return Array.from({ length: count }, (_, i) => ({ path: `src/file${Math.floor(i / 50)}.ts`, line: (i % 50) + 1, text: `строка с ${query} ${i}` }));
  return [
    { path: "src/a.rs", line: 2, text: `    let a = 1; // ${query}` },
    { path: "src/a.rs", line: 4, text: `    println!(${query});` },
    { path: "README.md", line: 3, text: `Панель ${query}` },
  ];
}

export const filesScenario: Scenario = {
  fs_list: (args: { path?: string }) => {
    fail(args?.path);
    const path = (args.path as string).replace(/\/+$/, "");
    return listing(path).map((e) => ({ name: e.name, path: `${path}/${e.name}`, dir: e.dir, size: e.size, ignored: e.ignored === true }));
  },
  fs_grep: (args: { root?: string; query?: string }) => {
    fail(args?.root);
    return grep(String(args?.query ?? ""));
  },
  fs_read: (args: { path?: string }) => {
    fail(args?.path);
    const path = args.path as string;
    const kind = special(path);
    if (kind) return { path, ...kind };
    if (IMAGE.test(path)) return { path, size: 1834, image: SCREENSHOT_DATA };
    const text = "Строка из файла " + path + "\n";
    return { path, size: text.length, text };
  },
  fs_open: (args: { path?: string }) => {
    fail(args?.path);
    return null;
  },
  fs_reveal: (args: { path?: string }) => {
    fail(args?.path);
    return null;
  },
  open_link: (args: { href?: string; cwd?: string | null }) => {
    const { path, line } = resolveLink(String(args?.href ?? ""), args?.cwd ?? null);
    fail(path);
    if (PROGRAM.test(path)) return { action: "revealed", path, line: null };
    if (IMAGE.test(path)) return { action: "opened", path, line: null };
    return { action: "pane", path, line };
  },
  open_external: { value: null },
};
