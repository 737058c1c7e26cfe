// Serves dist-mock/ (or the mock build KAVRA_WEB_MOCK_DIST names) on 127.0.0.1 with the desktop
// shell's page policy and drives Debian's
// chromium through playwright-core. No browser is downloaded; nothing leaves the loopback.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, realpathSync, rmSync, existsSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

// `make test` builds the mock pages once, in the build folder, and points here at them.
export const DIST = process.env.KAVRA_WEB_MOCK_DIST
  ? resolve(process.env.KAVRA_WEB_MOCK_DIST) + sep
  : new URL("../../dist-mock/", import.meta.url).pathname;
export const SITE = "https://kavra.example";
export const RESULTS = new URL("../../test-results/", import.meta.url).pathname;
/** What the mock's asset addresses ("/asset/<encoded path>") are served from. */
export const FIXTURES = new URL("../fixtures/", import.meta.url).pathname;
const WWW_SITE = "https://www.kavra.example";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ttf": "font/ttf",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".jpeg": "image/jpeg",
  ".gif": "image/gif",
  ".webp": "image/webp",
  ".mp4": "video/mp4",
  ".webm": "video/webm",
};

/**
 * The fixture file that an asset address names: the encoded path is read as a path inside
 * FIXTURES ("/home/u/a.png" is FIXTURES/home/u/a.png). Null for a bad escape or any path that
 * leaves the folder, also through a symbolic link.
 */
function assetFile(pathname) {
  let path;
  try {
    path = decodeURIComponent(pathname.slice("/asset/".length));
  } catch {
    return null;
  }
  if (path.includes("\0")) return null;
  const root = realpathSync(FIXTURES);
  const file = resolve(root, "." + (path.startsWith("/") ? path : "/" + path));
  try {
    const real = realpathSync(file);
    return real.startsWith(root + sep) && statSync(real).isFile() ? real : null;
  } catch {
    return null;
  }
}

/** The hash sources of every built script, as the shell adds them to script-src. */
export function scriptHashes(dir = DIST) {
  return readdirSync(join(dir, "assets"))
    .filter((f) => f.endsWith(".js"))
    .sort()
    .map((f) => `'sha256-${createHash("sha256").update(readFileSync(join(dir, "assets", f))).digest("base64")}'`);
}

/** The page policy of the desktop shell, with our IPC and asset schemes. */
export function pagePolicy(hashes) {
  return [
    "base-uri 'none'",
    "connect-src kavra-ipc:",
    "default-src 'self'",
    "font-src 'self' data:",
    `frame-src ${SITE} http://127.0.0.1:* blob:`,
    // The PDF viewer's blob frame inherits this policy: the shell names its own origin here, the
    // checks name theirs.
    "frame-ancestors http://127.0.0.1:*",
    `img-src 'self' data: blob: ${SITE} ${WWW_SITE} http://127.0.0.1:* http://localhost:* kavra-asset:`,
    `media-src 'self' data: blob: ${SITE} http://127.0.0.1:* kavra-asset:`,
    "object-src 'none'",
    `script-src 'self' ${hashes.join(" ")}`,
    "style-src 'self' 'unsafe-inline'",
  ].join("; ");
}

export function startServer(dir = DIST) {
  const policy = pagePolicy(scriptHashes(dir));
  const server = createServer((req, res) => {
    const pathname = new URL(req.url ?? "/", "http://x").pathname;
    if (pathname.startsWith("/asset/")) {
      const asset = req.method === "GET" ? assetFile(pathname) : null;
      if (!asset) res.writeHead(404).end();
      else res.writeHead(200, { "content-type": TYPES[extname(asset).toLowerCase()] ?? "application/octet-stream" }).end(readFileSync(asset));
      return;
    }
    const path = decodeURIComponent(pathname);
    let file = normalize(join(dir, path));
    if (req.method !== "GET") {
      res.writeHead(405).end();
      return;
    }
    // Like the desktop shell, a path that names no file gets the main page (the browser's own
    // favicon request lands here).
    if (!file.startsWith(dir.endsWith(sep) ? dir : dir + sep) || !existsSync(file) || !statSync(file).isFile()) {
      file = join(dir, "index.html");
      if (!existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
    }
    const headers = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
    if (file.endsWith(".html")) headers["content-security-policy"] = policy;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    }),
  );
}

const CHROMIUM = {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--force-color-profile=srgb",
  ],
};
const PAGE_SIZE = { viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1 };

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "kavra-chromium-"));
  const context = await chromium.launchPersistentContext(profile, { ...CHROMIUM, ...PAGE_SIZE });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * The same browser without a profile, for a caller that wants a context of its own for each of
 * many pages: `newContext()` starts as empty as a fresh `launch()` does.
 */
export async function launchBrowser() {
  const browser = await chromium.launch(CHROMIUM);
  return {
    newContext: () => browser.newContext(PAGE_SIZE),
    connected: () => browser.isConnected(),
    close: () => browser.close(),
  };
}

// Collects CSP violations before any page script runs (init scripts are not subject to the policy).
const WATCH = () => {
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  // The index of the first recorded call at which #root received content: the first render.
  window.__firstRenderCall = null;
  new MutationObserver(() => {
    const root = document.getElementById("root");
    if (window.__firstRenderCall === null && root && root.childElementCount > 0) {
      window.__firstRenderCall = window.__kavraMock?.calls.length ?? -1;
    }
  }).observe(document, { childList: true, subtree: true });
};

/**
 * Opens a page of dist-mock in a new tab and records its requests and console errors.
 * `scenarios` names mock scenarios (src/bridge/mock/scenarios) laid over the defaults in order;
 * `scenario` holds answers laid over those (plain values only); `clock` fixes the page's `Date`;
 * `init` is one more script run before the page's own.
 */
export async function openPage(context, origin, file, { scenario, scenarios, media, clock, init } = {}) {
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on("request", (r) => requests.push({ method: r.method(), url: r.url() }));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(WATCH);
  if (init) await page.addInitScript(init);
  if (scenarios) await page.addInitScript((names) => (window.__kavraMockScenarios = names), scenarios);
  if (scenario) await page.addInitScript((s) => (window.__kavraMockScenario = s), scenario);
  if (media) await page.emulateMedia(media);
  // A page whose texts follow the time of day sees a fixed `Date` (its timers still run).
  if (clock) await page.clock.setFixedTime(clock);
  await page.goto(`${origin}/${file}`);
  await page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);
  return { page, requests, errors };
}

/**
 * Waits until the page is at rest for a screenshot: the mock has delivered everything queued,
 * two frames have been drawn since (what the last step changed is on the screen) and no
 * animation that ends is still running (a spinner's never does).
 */
export async function atRest(page) {
  await page.evaluate(() => window.__kavraMock?.settled());
  await page.waitForFunction(
    () =>
      new Promise((done) =>
        requestAnimationFrame(() =>
          requestAnimationFrame(() =>
            done(document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity)),
          ),
        ),
      ),
  );
}

export const calls = (page) => page.evaluate(() => window.__kavraMock.calls.map((c) => c.cmd));

/**
 * One server over dist-mock/ and one browser for a test file: started before its tests, closed
 * after them. `page` is the built page the file needs; `results` makes the screenshot folder.
 */
export function sharedBrowser({ page = "index.html", results = false } = {}) {
  const shared = { server: null, browser: null };
  before(async () => {
    assert.ok(existsSync(join(DIST, page)), "dist-mock/ is missing: run `npm run build:mock` first");
    shared.server = await startServer();
    shared.browser = await launch();
    if (results) mkdirSync(RESULTS, { recursive: true });
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}
