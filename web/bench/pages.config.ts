import { defineConfig, type UserConfig } from "vite";
import { fileURLToPath } from "node:url";
import base from "../vite.config";

// The pages of the markdown and stream benches: the mock build's settings (the recording bridge in
// place of the shell's), with the bench pages as inputs, written to dist-bench/pages/.
const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));
const PAGES = ["markdown", "marked", "stream", "stream-bare", "chat-open", "chat-plain", "sidebar", "sidebar-plain", "settings-open", "media-tick"];

export default defineConfig((env) => {
  const config = (base as (e: typeof env) => UserConfig)({ ...env, mode: "mock" });
  const build = config.build!;
  build.outDir = here("../dist-bench/pages");
  build.rollupOptions!.input = Object.fromEntries(PAGES.map((p) => [p, here(`./pages/${p}.html`)]));
  return config;
});
