import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { PNG } from "pngjs";
import { FIXTURES, RESULTS, SITE, openPage, sharedBrowser } from "./harness.mjs";

// The messages gallery in the real browser: model text that tries to run a script, leave the page
// or fetch from elsewhere stays inert; the waiting cards take their keys; both themes as pictures.

const shared = sharedBrowser({ page: "gallery-messages.html", results: true });

/** The one picture the page may fetch from outside: the Markdown payload's picture on the site. */
const SITE_IMAGE = `${SITE}/api/files/1.png`;

/** A loopback server standing for "another server": the page must never ask it for anything. */
const outside = { origin: "", hits: [], close: async () => {} };

before(async () => {
  const server = createServer((req, res) => {
    outside.hits.push(req.url);
    res.writeHead(200, { "content-type": "image/png" }).end(readFileSync(join(FIXTURES, "pictures/photo.png")));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  outside.origin = `http://127.0.0.1:${server.address().port}`;
  outside.close = () => new Promise((resolve) => server.close(resolve));
});

after(() => outside.close());

let siteRouted = false;

async function openGallery({ theme } = {}) {
  if (!siteRouted) {
    // The service's site is answered inside the browser with a fixture picture.
    const picture = readFileSync(join(FIXTURES, "pictures/site.png"));
    await shared.browser.context.route(`${SITE}/**`, (route) => route.fulfill({ status: 200, contentType: "image/png", body: picture }));
    siteRouted = true;
  }
  const query = new URLSearchParams({ loopback: outside.origin });
  if (theme) query.set("theme", theme);
  const opened = await openPage(shared.browser.context, shared.server.origin, `gallery-messages.html?${query}`, {
    scenarios: ["files", "replies"],
    media: { colorScheme: "light" },
  });
  await opened.page.waitForFunction(() => document.querySelectorAll("[data-safety-case]").length > 0);
  if (theme) await opened.page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, theme === "dark");
  return opened;
}

/**
 * Makes the viewport as tall as the gallery, so every lazy picture loads and a screenshot holds the
 * whole page; repeated until the height stays, since loaded pictures make the page taller.
 */
async function showWhole(page) {
  let height = 0;
  for (let i = 0; i < 10; i++) {
    const next = await page.evaluate(() => document.getElementById("gallery-scroll").scrollHeight);
    if (next === height) return height;
    height = next;
    await page.setViewportSize({ width: 1280, height });
    await page.waitForFunction(() => [...document.images].every((img) => img.complete));
  }
  throw new Error("the gallery's height does not settle");
}

async function assertClean(page, errors) {
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(errors, []);
}

const recorded = (page) => page.evaluate(() => window.__kavraMock.calls.map((c) => ({ cmd: c.cmd, args: c.args })));

/** Everything a Markdown payload must not leave in the page, over the whole gallery. */
const FORBIDDEN_MARKUP = () => {
  const root = document.getElementById("root");
  const elements = [...root.querySelectorAll("script, iframe, object, embed")].map((e) => e.tagName.toLowerCase());
  const handlers = [...root.querySelectorAll("*")].flatMap((e) =>
    [...e.attributes].filter((a) => a.name.toLowerCase().startsWith("on")).map((a) => `${e.tagName.toLowerCase()}[${a.name}]`),
  );
  return [...elements, ...handlers];
};

describe("markdown safety", () => {
  test("every payload renders inert: no script, no handler, no stray request; each case looks as expected", async () => {
    const { page, requests, errors } = await openGallery();
    await showWhole(page);

    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(await page.evaluate(FORBIDDEN_MARKUP), []);

    const cases = await page.evaluate(() =>
      [...document.querySelectorAll("[data-safety-case]")].map((el) => {
        const prose = el.querySelector(".prose-chat");
        return {
          name: el.dataset.safetyCase,
          markdown: el.dataset.markdown,
          outcome: JSON.parse(el.dataset.outcome),
          text: prose?.textContent.trim() ?? null,
          links: [...(prose?.querySelectorAll("a") ?? [])].map((a) => ({ href: a.getAttribute("href"), kind: a.dataset.link, title: a.title, text: a.textContent })),
          images: [...(prose?.querySelectorAll("img") ?? [])].map((img) => ({ src: img.getAttribute("src"), loading: img.loading, width: img.naturalWidth })),
          katex: prose?.querySelector(".katex") !== null,
          katexError: prose?.querySelector(".katex-error") !== null,
          tags: [...(prose?.querySelectorAll("*") ?? [])].map((e) => e.tagName.toLowerCase()),
        };
      }),
    );
    assert.ok(cases.length >= 20, `only ${cases.length} cases drawn`);
    for (const c of cases) {
      const o = c.outcome;
      const one = (expected) => assert.deepEqual(c.links.map(({ href, kind }) => ({ href, kind })), [expected], c.name);
      switch (o.kind) {
        case "text":
          assert.equal(c.text, c.markdown, c.name);
          for (const tag of o.forbidden) assert.ok(!c.tags.includes(tag), `${c.name}: <${tag}> drawn`);
          break;
        case "empty-link":
          one({ href: "", kind: "none" });
          break;
        case "external":
          one({ href: o.url, kind: "external" });
          break;
        case "file":
          one({ href: o.target, kind: "file" });
          assert.equal(c.links[0].title, o.title, c.name);
          break;
        case "inert":
          one({ href: c.links[0]?.href, kind: "anchor" });
          break;
        case "math-refused":
          assert.deepEqual(c.links, [], c.name);
          assert.ok(c.katex && c.text.includes(o.command), `${c.name}: ${c.text}`);
          break;
        case "math-error":
          assert.ok(c.katexError, c.name);
          break;
        case "nothing":
          assert.deepEqual([c.links, c.images], [[], []], c.name);
          break;
        case "outside-image":
          assert.deepEqual(c.images, [], c.name);
          one({ href: o.url, kind: "external" });
          assert.equal(c.links[0].text, o.label, c.name);
          break;
        case "site-image":
          assert.deepEqual(c.links, [], c.name);
          assert.equal(c.images.length, 1, c.name);
          assert.equal(c.images[0].src, o.src, c.name);
          assert.equal(c.images[0].loading, "lazy", c.name);
          assert.ok(c.images[0].width > 0, `${c.name}: the site picture did not load`);
          break;
        case "plain":
          assert.equal(c.text, o.text, c.name);
          assert.ok(!c.katex, c.name);
          break;
        case "math":
          assert.ok(c.katex && !c.katexError, c.name);
          break;
        default:
          assert.fail(`${c.name}: unknown outcome ${o.kind}`);
      }
    }

    for (const r of requests) {
      if (r.url.startsWith("data:") || r.url.startsWith("blob:")) continue;
      assert.ok(new URL(r.url).origin === shared.server.origin || r.url === SITE_IMAGE, `request outside the test origin: ${r.url}`);
    }
    assert.ok(requests.some((r) => r.url === SITE_IMAGE), "the site picture was never asked for");
    assert.deepEqual(outside.hits, []);
    await assertClean(page, errors);
    await page.close();
  });

  test("a click, a middle click and Ctrl+click on every link never leave the page; each link does only its own thing", async () => {
    const { page, requests, errors } = await openGallery();
    await showWhole(page);
    const popups = [];
    const onPage = (p) => popups.push(p.url());
    shared.browser.context.on("page", onPage);
    const start = page.url();
    // A reload keeps the address; this mark does not survive one.
    await page.evaluate(() => (window.__stillHere = true));

    const links = page.locator("[data-safety-case] .prose-chat a");
    const count = await links.count();
    assert.ok(count >= 15, `only ${count} links`);
    const seen = new Set();
    for (let i = 0; i < count; i++) {
      const link = links.nth(i);
      const { name, outcome, href } = await link.evaluate((a) => {
        const c = a.closest("[data-safety-case]");
        return { name: c.dataset.safetyCase, outcome: JSON.parse(c.dataset.outcome), href: a.getAttribute("href") };
      });
      seen.add(outcome.kind);
      const callsBefore = (await recorded(page)).length;
      const filesBefore = await page.evaluate(() => (window.__fileLinks ?? []).length);
      await link.click();
      await link.click({ button: "middle" });
      await link.click({ modifiers: ["Control"] });
      await page.evaluate(() => window.__kavraMock.settled());

      assert.equal(page.url(), start, name);
      assert.equal(await page.evaluate(() => window.__stillHere), true, `${name}: the page was reloaded`);
      const calls = (await recorded(page)).slice(callsBefore);
      const files = (await page.evaluate(() => window.__fileLinks ?? [])).slice(filesBefore);
      if (outcome.kind === "external" || outcome.kind === "outside-image") {
        assert.deepEqual(calls, Array(3).fill({ cmd: "open_external", args: { url: outcome.url } }), name);
        assert.deepEqual(files, [], name);
      } else if (outcome.kind === "file") {
        assert.deepEqual(calls, [], name);
        assert.deepEqual(files, Array(3).fill(outcome.target), name);
      } else {
        assert.deepEqual({ calls, files }, { calls: [], files: [] }, `${name} (${href})`);
      }
    }
    shared.browser.context.off("page", onPage);
    assert.deepEqual([...seen].sort(), ["empty-link", "external", "file", "inert", "outside-image"]);
    assert.deepEqual(popups, []);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    // The file links were handled by the gallery's handler: no toast for a link without one.
    assert.equal(await page.getByText("Это ссылка на файл").count(), 0);
    for (const r of requests) {
      if (r.url.startsWith("data:") || r.url.startsWith("blob:")) continue;
      assert.ok(new URL(r.url).origin === shared.server.origin || r.url === SITE_IMAGE, `request outside the test origin: ${r.url}`);
    }
    assert.deepEqual(outside.hits, []);
    await assertClean(page, errors);
    await page.close();
  });
});

describe("streaming caret", () => {
  test("each streaming answer shows one caret, after its own last text, also below a running tool; finished answers none", async () => {
    const { page, errors } = await openGallery();
    const found = await page.evaluate(() => {
      const caret = (el) => getComputedStyle(el, "::after").animationName === "caret-pulse";
      return [...document.querySelectorAll(".assistant-message")].map((msg) => {
        const own = [...msg.querySelectorAll(":scope > .prose-chat, :scope > .agent-steps > .prose-chat")].at(-1) ?? null;
        const want = own ? [...own.querySelectorAll(":scope > :is(p, h1, h2, h3, h4, h5, h6, blockquote), :scope > :is(ul, ol) > li")].at(-1) ?? null : null;
        const got = [...msg.querySelectorAll("*")].filter(caret);
        return { streaming: msg.classList.contains("streaming"), text: want?.textContent ?? null, carets: got.map((el) => el.textContent), right: got.length === 1 && got[0] === want };
      });
    });
    const streaming = found.filter((m) => m.streaming && m.text !== null);
    assert.ok(streaming.some((m) => m.text === "Сначала найду тесты."), JSON.stringify(streaming));
    for (const m of streaming) assert.ok(m.right, JSON.stringify(m));
    for (const m of found.filter((m) => !m.streaming)) assert.deepEqual(m.carets, []);
    await assertClean(page, errors);
    await page.close();
  });
});

describe("waiting cards", () => {
  const replies = (page) => page.evaluate(() => window.__kavraMock.hooks.replies.replies());
  const pair = (page) => page.locator('[data-gallery-item="fixture-twoConsents"] [data-ask-card]');

  test('with two consent cards waiting, "1" answers only the upper one', async () => {
    const { page, errors } = await openGallery();
    await page.evaluate(() => window.__kavraMock.hooks.replies.clear());
    // The pair stands first among all waiting cards of the page.
    assert.equal(
      await page.evaluate(() => document.querySelector("[data-ask-pending]")?.closest("[data-gallery-item]")?.dataset.galleryItem),
      "fixture-twoConsents",
    );
    await page.keyboard.press("1");
    await page.waitForFunction(() => window.__kavraMock.hooks.replies.replies().length > 0);
    await page.evaluate(() => window.__kavraMock.settled());
    assert.deepEqual(await replies(page), [{ chatId: "twoConsents", id: "q-read", reply: { decision: "allow" } }]);

    const [upper, lower] = [pair(page).nth(0), pair(page).nth(1)];
    assert.equal(await upper.getAttribute("data-ask-pending"), null);
    assert.equal(await upper.getByRole("button", { name: "Разрешить" }).isDisabled(), true);
    assert.equal(await lower.getAttribute("data-ask-pending"), "");
    assert.equal(await lower.getByRole("button", { name: "Выполнить" }).isEnabled(), true);

    // The answered card waits no more, so the next "1" goes to the card below it.
    await page.keyboard.press("1");
    await page.waitForFunction(() => window.__kavraMock.hooks.replies.replies().length > 1);
    await page.evaluate(() => window.__kavraMock.settled());
    assert.deepEqual((await replies(page)).slice(1), [{ chatId: "twoConsents", id: "q-npm", reply: { decision: "allow" } }]);
    await assertClean(page, errors);
    await page.close();
  });

  test('"1" typed into a text field answers nothing', async () => {
    const { page, errors } = await openGallery();
    await page.evaluate(() => window.__kavraMock.hooks.replies.clear());
    const field = page.locator('[data-gallery-item="fixture-questions"]').getByPlaceholder("Свой вариант").first();
    await field.click();
    await page.keyboard.press("1");
    await page.keyboard.press("2");
    await page.keyboard.press("3");
    await page.evaluate(() => window.__kavraMock.settled());
    assert.equal(await field.inputValue(), "123");
    assert.deepEqual(await replies(page), []);
    assert.equal(await pair(page).nth(0).getAttribute("data-ask-pending"), "");
    await assertClean(page, errors);
    await page.close();
  });
});

function pixel(png, x, y) {
  const i = (png.width * y + x) * 4;
  return "#" + [0, 1, 2].map((k) => png.data[i + k].toString(16).padStart(2, "0")).join("");
}

describe("screenshots", () => {
  for (const row of [
    { theme: "light", background: "#ffffff" },
    { theme: "dark", background: "#231f20" },
  ]) {
    test(`the whole gallery in the ${row.theme} theme, every picture and the clip loaded`, async () => {
      const { page, errors } = await openGallery({ theme: row.theme });
      await showWhole(page);
      await page.evaluate(() => document.fonts.ready);
      const media = await page.evaluate(async () => {
        await Promise.all(
          [...document.querySelectorAll("video")].map((v) => (v.readyState >= 1 ? null : new Promise((r) => v.addEventListener("loadedmetadata", r, { once: true })))),
        );
        return {
          broken: [...document.images].filter((img) => img.naturalWidth === 0).map((img) => img.getAttribute("src")),
          images: document.images.length,
          videos: [...document.querySelectorAll("video")].map((v) => v.videoWidth),
        };
      });
      assert.deepEqual(media.broken, []);
      // Two thumbnails of questions, three answer pictures, the site's picture in the payloads.
      assert.equal(media.images, 6);
      assert.deepEqual(media.videos, [160, 160]);

      const shot = await page.screenshot({ fullPage: true, animations: "disabled" });
      writeFileSync(join(RESULTS, `messages-${row.theme}.png`), shot);
      const png = PNG.sync.read(shot);
      assert.equal(pixel(png, 2, 2), row.background);
      assert.ok(png.height > 5000, `only ${png.height} pixels high`);
      await assertClean(page, errors);
      await page.close();
    });
  }
});
