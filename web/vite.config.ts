import { defineConfig, type UserConfig } from "vite";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";

// Production build: two pages, three scripts (main, quick, shared).
// Mock build (`--mode mock`): the same pages wired to the recording mock bridge, plus the two gallery
// pages (shared pieces, messages), written to dist-mock/. The only difference is which module
// `src/bridge/current.ts` resolves to.
const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

type ModuleInfoLookup = (id: string) => { id: string; isEntry: boolean; importers: readonly string[]; dynamicImporters: readonly string[] } | null;

// Every dependency, and every module reached from more than one entry, goes to the shared chunk;
// a module reached from one entry only stays in that entry's chunk.
function chunkOf(id: string, getModuleInfo: ModuleInfoLookup): string | undefined {
  if (id.includes("/node_modules/") || id.startsWith("\0")) return "shared";
  return entriesReaching(id, getModuleInfo).size > 1 ? "shared" : undefined;
}

// Walks the importers up to the entries. Only our own sources come here, a few dozen modules, so a
// plain walk per module is cheap and stays right across import cycles.
function entriesReaching(id: string, getModuleInfo: ModuleInfoLookup): Set<string> {
  const entries = new Set<string>();
  const seen = new Set<string>([id]);
  const todo = [id];
  while (todo.length > 0) {
    const info = getModuleInfo(todo.pop()!);
    if (!info) continue;
    if (info.isEntry) entries.add(info.id);
    for (const importer of [...info.importers, ...info.dynamicImporters]) {
      if (!seen.has(importer)) {
        seen.add(importer);
        todo.push(importer);
      }
    }
  }
  return entries;
}

export default defineConfig(({ mode }): UserConfig => {
  // `--mode bench` builds the bare React page that bench/web-start compares the main page with.
  const mock = mode === "mock";
  const bench = mode === "bench";
  const input: Record<string, string> = bench
    ? { bare: here("./bench/bare/bare.html") }
    : { main: here("./index.html"), quick: here("./quick.html") };
  if (mock) {
    input.gallery = here("./gallery.html");
    input.messages = here("./gallery-messages.html");
    input.composer = here("./composer-check.html");
    input.chatview = here("./chatview-check.html");
    input.terminal = here("./terminal-check.html");
    input.sidebar = here("./sidebar-check.html");
    input.workspace = here("./workspace-check.html");
  }
  return {
    base: "/",
    publicDir: false,
    plugins: [tailwindcss()],
    resolve: {
      alias: mock ? [{ find: /^.*\/bridge\/current$/, replacement: here("./src/bridge/mock/current.ts") }] : [],
      // The highlighter of messages (through rehype-highlight's lowlight) and the file viewer use
      // one highlight.js: lowlight asks for a patch release of its own, which npm installs beside
      // ours, and two copies of every grammar would ship.
      dedupe: ["highlight.js"],
    },
    esbuild: { jsx: "automatic" },
    build: {
      outDir: mock ? "dist-mock" : bench ? "dist-bench" : "dist",
      emptyOutDir: true,
      sourcemap: false,
      chunkSizeWarningLimit: 2048,
      modulePreload: { polyfill: false },
      target: "es2022",
      rollupOptions: {
        input,
        // "use client" markers of the libraries mean nothing in a client-only bundle.
        onwarn(warning, warn) {
          if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
        },
        output: {
          entryFileNames: "assets/[name]-[hash].js",
          chunkFileNames: "assets/[name]-[hash].js",
          assetFileNames: "assets/[name]-[hash][extname]",
          manualChunks(id, { getModuleInfo }) {
            return chunkOf(id, getModuleInfo as ModuleInfoLookup);
          },
        },
      },
    },
    test: {
      environment: "jsdom",
      include: ["tests/unit/**/*.test.{ts,tsx}"],
      setupFiles: ["tests/unit/setup.ts"],
      testTimeout: 60_000,
      alias: [{ find: /^.*\/bridge\/current$/, replacement: here("./src/bridge/mock/current.ts") }],
    },
  } as UserConfig;
});
