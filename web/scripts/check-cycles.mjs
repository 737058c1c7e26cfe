#!/usr/bin/env node
// Fails when the modules under a source folder import each other in a circle. A circle makes the
// order in which modules run depend on which one is reached first, so a constant read at load time
// can be undefined, and it ties the modules together so none of them can move or be tested alone.
// Type-only imports count too: they are how shared types end up in the wrong module.
// Usage: node scripts/check-cycles.mjs [folder]   (default: web/src)
import ts from "typescript";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const SOURCE = /\.(?:ts|tsx|mts|js|jsx|mjs)$/;
const SUFFIXES = ["", ".ts", ".tsx", ".mts", ".js", ".jsx", ".mjs", "/index.ts", "/index.tsx", "/index.js"];

function sources(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) sources(p, out);
    else if (SOURCE.test(name) && !name.endsWith(".d.ts")) out.push(p);
  }
  return out;
}

// Every module specifier the file names: imports, re-exports, `import x = require()`, dynamic
// `import()` and `require()` calls.
function specifiers(file) {
  const text = readFileSync(file, "utf8");
  const kind = file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, false, kind);
  const found = [];
  const visit = (node) => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      found.push(node.moduleSpecifier.text);
    } else if (ts.isImportEqualsDeclaration(node) && ts.isExternalModuleReference(node.moduleReference)) {
      const e = node.moduleReference.expression;
      if (ts.isStringLiteral(e)) found.push(e.text);
    } else if (ts.isCallExpression(node) && node.arguments.length > 0 && ts.isStringLiteralLike(node.arguments[0])) {
      const callee = node.expression;
      if (callee.kind === ts.SyntaxKind.ImportKeyword || (ts.isIdentifier(callee) && callee.text === "require")) {
        found.push(node.arguments[0].text);
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

// Only relative specifiers can point back into the folder; packages never import our sources.
function resolveSpecifier(from, spec, known) {
  if (!spec.startsWith("./") && !spec.startsWith("../")) return null;
  const base = resolve(dirname(from), spec);
  for (const suffix of SUFFIXES) {
    const p = base + suffix;
    if (known.has(p)) return p;
  }
  return null;
}

/** The import graph of a folder: each module's absolute path to the modules it imports. */
export function importGraph(dir) {
  const root = resolve(dir);
  const files = sources(root);
  const known = new Set(files);
  const graph = new Map();
  for (const f of files) {
    const targets = new Set();
    for (const spec of specifiers(f)) {
      const t = resolveSpecifier(f, spec, known);
      if (t) targets.add(t);
    }
    graph.set(f, [...targets].sort());
  }
  return graph;
}

// Tarjan's strongly connected components, iterative so a deep graph cannot overflow the stack.
function components(graph) {
  const index = new Map();
  const low = new Map();
  const onStack = new Set();
  const stack = [];
  const out = [];
  let next = 0;
  for (const start of graph.keys()) {
    if (index.has(start)) continue;
    const work = [[start, 0]];
    index.set(start, next);
    low.set(start, next);
    next++;
    stack.push(start);
    onStack.add(start);
    while (work.length > 0) {
      const frame = work[work.length - 1];
      const [v, i] = frame;
      const edges = graph.get(v);
      if (i < edges.length) {
        frame[1]++;
        const w = edges[i];
        if (!index.has(w)) {
          index.set(w, next);
          low.set(w, next);
          next++;
          stack.push(w);
          onStack.add(w);
          work.push([w, 0]);
        } else if (onStack.has(w)) {
          low.set(v, Math.min(low.get(v), index.get(w)));
        }
        continue;
      }
      work.pop();
      if (work.length > 0) {
        const parent = work[work.length - 1][0];
        low.set(parent, Math.min(low.get(parent), low.get(v)));
      }
      if (low.get(v) === index.get(v)) {
        const group = [];
        let w;
        do {
          w = stack.pop();
          onStack.delete(w);
          group.push(w);
        } while (w !== v);
        if (group.length > 1 || graph.get(v).includes(v)) out.push(group);
      }
    }
  }
  return out;
}

// One concrete circle inside a component, found by a breadth-first walk back to its first module,
// so the message shows a path a reader can follow rather than just a set of files.
function circleThrough(group, graph) {
  const members = new Set(group);
  const start = [...group].sort()[0];
  const previous = new Map([[start, null]]);
  const queue = [start];
  while (queue.length > 0) {
    const v = queue.shift();
    for (const w of graph.get(v)) {
      if (!members.has(w)) continue;
      if (w === start) {
        const path = [];
        for (let p = v; p !== null; p = previous.get(p)) path.unshift(p);
        return [...path, start];
      }
      if (!previous.has(w)) {
        previous.set(w, v);
        queue.push(w);
      }
    }
  }
  return [start, start];
}

/** Returns one entry per group of modules that import each other: `modules`, every module of the
 *  group, and `circle`, one path through them that ends where it starts; folder-relative names.
 *  Empty when the folder has none. */
export function findCycles(dir) {
  const root = resolve(dir);
  const graph = importGraph(root);
  const name = (p) => relative(root, p).split("\\").join("/");
  return components(graph)
    .map((group) => ({ circle: circleThrough(group, graph).map(name), modules: group.map(name).sort() }))
    .sort((a, b) => a.modules[0].localeCompare(b.modules[0]));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "src");
  if (!existsSync(dir)) {
    console.error(`check:cycles: нет папки ${dir}`);
    process.exit(1);
  }
  const cycles = findCycles(dir);
  for (const { circle, modules } of cycles) {
    const others = modules.filter((m) => !circle.includes(m));
    const rest = others.length > 0 ? ` (в том же круге: ${others.join(", ")})` : "";
    console.error(`check:cycles: круг импортов ${circle.join(" -> ")}${rest}`);
  }
  if (cycles.length > 0) process.exit(1);
  console.log(`check:cycles: в ${dir} нет кругов импортов`);
}
