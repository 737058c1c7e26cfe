import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { RESULTS, openPage, sharedBrowser } from "./harness.mjs";

// Picture and video generation on the main page against the mock site: the composer's controls,
// check and estimate; a generation from the message to the saved answer; stop; a reload that
// resumes a run; and the main and quick pages sharing one storage.

const shared = sharedBrowser({ page: "index.html", results: true });
const SCENARIOS = ["chats", "media"];

async function open(file = "index.html", { storage = {} } = {}) {
  const context = shared.browser.context;
  const opened = await openPage(context, shared.server.origin, file, { scenarios: SCENARIOS });
  if (Object.keys(storage).length > 0) {
    await opened.page.evaluate((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, storage);
    await opened.page.reload();
    await opened.page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);
  }
  return opened;
}

async function kind(page, label) {
  await page.getByRole("radio", { name: label }).click();
}

const params = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("kavra-media-params") ?? "{}"));
const recorded = (page) => page.evaluate(() => window.__kavraMock.calls.map((c) => ({ cmd: c.cmd, args: c.args })));
const siteCalls = async (page) => (await recorded(page)).filter((c) => c.cmd === "api").map((c) => `${c.args.method} ${c.args.path}`);

async function shoot(page, name) {
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
    await page.screenshot({ path: join(RESULTS, `media-${name}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.classList.remove("dark"));
}

async function clearStorage(page) {
  await page.evaluate(() => localStorage.clear());
}

// Stops the page's clock a second ahead of its own time. A loaded machine may take longer than
// that between reading the time and stopping the clock, which then refuses a time gone by: read again.
async function pauseSoon(page) {
  for (;;) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      return;
    } catch (e) {
      if (!String(e).includes("fast-forward to the past")) throw e;
    }
  }
}

describe("media generation in the browser", () => {
  test("picture controls store the size; the duration panel and automatic length; the alert", async () => {
    const { page, errors } = await open();
    await clearStorage(page);
    await kind(page, "Картинка");
    await page.getByTestId("media-ratio").click();
    await page.getByRole("menuitemradio", { name: /^16:9/ }).click();
    await page.getByTestId("media-quality").click();
    await page.getByRole("menuitemradio", { name: /^2K/ }).click();
    assert.equal((await params(page)).size, "2720*1536");
    await page.getByTestId("media-count").click();
    await page.getByRole("menuitemradio", { name: "2 варианта" }).click();
    assert.equal((await params(page)).n, 2);
    await page.getByTestId("composer-input").fill("рыжий кот");
    // 2K at 6 ₽ per picture, two of them.
    assert.equal(await page.getByTestId("cost-label").textContent(), "≈ 12 ₽");
    await shoot(page, "controls");

    await kind(page, "Видео");
    assert.equal(await page.getByTestId("media-summary").textContent(), "720p · 5 с · готовится 1–5 минут");
    await page.getByTestId("media-duration").click();
    const slider = page.getByRole("slider", { name: "Длительность, секунд" });
    assert.equal(await slider.getAttribute("aria-valuetext"), "5 секунд");
    await slider.fill("8");
    assert.equal((await params(page)).duration, 8);
    await shoot(page, "panel");
    await page.getByRole("switch", { name: "Авто" }).click();
    assert.equal(await page.getByRole("switch", { name: "Авто" }).getAttribute("aria-checked"), "true");
    assert.equal((await params(page)).duration, -1);
    assert.equal(await page.getByTestId("media-duration").textContent(), "Авто");
    await page.getByRole("switch", { name: "Авто" }).click();
    assert.equal((await params(page)).duration, 8);
    await page.getByRole("button", { name: "Готово" }).click();

    // Four reference videos are one more than the model takes.
    await page.evaluate(() =>
      window.__kavraMock.dragDrop({ type: "drop", paths: ["/pictures/clip.webm", "/pictures/clip.webm", "/pictures/clip.webm", "/pictures/clip.webm"], x: 0, y: 0 }),
    );
    await page.getByRole("alert").filter({ hasText: "Роликов-образцов" }).waitFor();
    assert.equal(await page.getByTestId("media-error").textContent(), "Роликов-образцов — не больше 3, а приложено 4.");
    assert.equal(await page.getByTestId("send-button").isDisabled(), true);
    await shoot(page, "alert");
    // Removing the first video drops its reference and renumbers the next one.
    await page.getByTestId("composer-input").fill("как в @видео1 и @видео2");
    await page.getByTestId("attachment").first().getByRole("button", { name: "Убрать" }).click();
    assert.equal(await page.getByTestId("composer-input").inputValue(), "как в и @видео1");
    assert.equal(await page.getByTestId("media-error").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a reference video's length counts in the estimate", async () => {
    const { page, errors } = await open("index.html", { storage: { "kavra-model-video": "kavra:wan3.0-video", "kavra-media-params": "{}" } });
    await kind(page, "Видео");
    await page.getByTestId("composer-input").fill("motion like @video1");
    assert.equal(await page.getByTestId("cost-label").textContent(), "≈ 45 ₽");
    await page.evaluate(() => window.__kavraMock.dragDrop({ type: "drop", paths: ["/pictures/clip-3s.webm"], x: 0, y: 0 }));
    await page.waitForFunction(() => document.querySelector("[data-testid=cost-label]")?.textContent === "≈ 108 ₽", null, { timeout: 20_000 });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a picture from the message to the saved answer; stop that the site refuses ends after 3 s", async () => {
    const { page, errors } = await open();
    await clearStorage(page);
    await page.clock.install();
    await kind(page, "Картинка");
    await page.getByTestId("composer-input").fill("красный кот");
    await page.getByTestId("composer-input").press("Enter");
    await page.waitForFunction(() => window.__kavraMock.hooks.media.opened().length === 1, null, { polling: 50 });
    const messageId = await page.evaluate(() => window.__kavraMock.hooks.media.opened()[0]);
    await page.getByTestId("answer-placeholder").waitFor();
    await page.clock.runFor(3000);
    await page.evaluate((id) => window.__kavraMock.hooks.media.event(id, { type: "status", data: "В очереди" }), messageId);
    await page.getByTestId("answer-placeholder").filter({ hasText: "В очереди 0:03" }).waitFor();
    await shoot(page, "placeholder");
    await page.evaluate((id) => {
      window.__kavraMock.focus(false);
      window.__kavraMock.hooks.media.event(id, {
        type: "done",
        data: { status: "done", content: "<script>window.__bad = 1</script>", parts: [{ type: "image", file_id: "F1", mime: "image/png" }, { type: "image", file_id: "F2", mime: "image/jpeg" }], usage: { cost: 4.5 } },
      });
    }, messageId);
    await page.locator('li[data-role="assistant"][data-status="done"]').waitFor();
    const calls = await recorded(page);
    assert.deepEqual(
      calls.filter((c) => c.cmd === "local_attachment_from_site").map((c) => c.args.name),
      ["картинка-1.png", "картинка-2.jpg"],
    );
    assert.equal(await page.evaluate(() => window.__bad), undefined);
    const stored = await page.evaluate(() => window.__kavraMock.hooks.chats.all()[0]);
    assert.deepEqual(stored.messages.map((m) => [m.role, m.status]), [["user", "done"], ["assistant", "done"]]);
    assert.deepEqual(stored.messages[1].usage, { cost: 4.5 });
    await page.locator('li[data-role="assistant"] img').first().waitFor();

    // The site says it did not stop: the run ends locally 3 s later.
    await page.evaluate(() => window.__kavraMock.hooks.media.setStopAnswer({ stopped: false }));
    await page.getByTestId("composer-input").fill("синий кот");
    await page.getByTestId("composer-input").press("Enter");
    await page.waitForFunction(() => window.__kavraMock.hooks.media.opened().length === 2, null, { polling: 50 });
    // The page's clock stands still from here, so the 3 s are counted by the test alone.
    await pauseSoon(page);
    await page.getByTestId("answer-placeholder").getByRole("button", { name: "Остановить" }).click();
    await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "api" && c.args.path.endsWith("/stop")), null, { polling: 50 });
    await page.waitForTimeout(200);
    await page.clock.runFor(2900);
    assert.equal(await page.locator('li[data-role="assistant"][data-status="stopped"]').count(), 0);
    await page.clock.runFor(200);
    await page.locator('li[data-role="assistant"][data-status="stopped"]').waitFor();
    assert.deepEqual(errors, []);
    // The clock belongs to the browser context: the next pages get a running one.
    await page.clock.resume();
    await page.close();
  });

  test("a retry stopped before its post answers; a stop the site accepts waits for the stream's end", async () => {
    const { page, errors } = await open();
    await clearStorage(page);
    await kind(page, "Картинка");
    await page.getByTestId("composer-input").fill("красный кот");
    await page.getByTestId("composer-input").press("Enter");
    await page.waitForFunction(() => window.__kavraMock.hooks.media.opened().length === 1);
    await page.evaluate(() => window.__kavraMock.hooks.media.event("m1", { type: "done", data: { status: "done", content: "готово" } }));
    await page.locator('li[data-role="assistant"][data-status="done"]').waitFor();

    // The retry's post is held: stopping ends the answer at once, the site is told once the post answers.
    await page.evaluate(() => window.__kavraMock.hooks.media.holdPosts(true));
    await page.getByRole("button", { name: "Ответить заново" }).click();
    await page.waitForFunction(() => window.__kavraMock.hooks.media.heldPosts() === 1);
    await page.getByTestId("answer-placeholder").getByRole("button", { name: "Остановить" }).click();
    await page.locator('li[data-role="assistant"][data-status="stopped"]').waitFor();
    const before = (await recorded(page)).length;
    await page.evaluate(() => window.__kavraMock.hooks.media.releasePosts());
    await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "api" && c.args.path === "/api/messages/m2/stop"));
    await page.waitForTimeout(300);
    const after = (await recorded(page)).slice(before).map((c) => (c.cmd === "api" ? `${c.args.method} ${c.args.path}` : c.cmd));
    assert.deepEqual(after, ["POST /api/messages/m2/stop"]);
    await page.evaluate(() => window.__kavraMock.hooks.media.holdPosts(false));

    // The site stops it: nothing changes until the stream says done.
    await page.evaluate(() => window.__kavraMock.hooks.media.setStopAnswer({ stopped: true }));
    await page.getByTestId("composer-input").fill("синий кот");
    await page.getByTestId("composer-input").press("Enter");
    await page.waitForFunction(() => window.__kavraMock.hooks.media.opened().includes("m3"));
    // The page's clock stands still from here: the 3.5 s pass on it alone, past the 3 s after
    // which a refused stop ends locally.
    await pauseSoon(page);
    await page.getByTestId("answer-placeholder").getByRole("button", { name: "Остановить" }).click();
    await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "api" && c.args.path === "/api/messages/m3/stop"), null, { polling: 50 });
    await page.clock.runFor(3500);
    assert.equal(await page.getByTestId("answer-placeholder").count(), 1);
    await page.evaluate(() => window.__kavraMock.hooks.media.event("m3", { type: "done", data: { status: "stopped" } }));
    await page.waitForFunction(() => document.querySelectorAll('li[data-role="assistant"][data-status="stopped"]').length === 2, null, { polling: 50 });
    assert.deepEqual(errors, []);
    // The clock belongs to the browser context: the next pages get a running one.
    await page.clock.resume();
    await page.close();
  });

  test("a reload resumes the pending run; only the main page watches it", async () => {
    const chat = {
      id: "L9",
      title: "Кот в шляпе",
      providerId: "kavra",
      model: "qwen-image-2.1",
      pinned: false,
      createdAt: 1,
      updatedAt: 1,
      messages: [{ id: "u9", role: "user", content: "кот в шляпе", status: "done", createdAt: 1 }],
    };
    const pending = [{ chatId: "L9", msgId: "A9", askId: "u9", model: "qwen-image-2.1", kind: "image", siteConv: "c9", siteMsg: "m9", started: Date.now() }];
    const context = shared.browser.context;
    const quick = await openPage(context, shared.server.origin, "quick.html", { scenarios: SCENARIOS });
    await quick.page.evaluate((p) => localStorage.setItem("kavra-media-pending", JSON.stringify(p)), pending);
    const main = await openPage(context, shared.server.origin, "index.html", { scenarios: SCENARIOS });
    await main.page.evaluate((c) => window.__kavraMock.hooks.chats.put(c), chat);
    // Both pages start over the same pending list.
    await quick.page.reload();
    await main.page.reload();
    await main.page.evaluate((c) => window.__kavraMock.hooks.chats.put(c), chat);
    await main.page.waitForFunction(() => window.__kavraMock.hooks.media.opened().length === 1);
    await main.page.evaluate(() => {
      window.__kavraMock.focus(false);
      window.__kavraMock.hooks.media.event("m9", { type: "done", data: { status: "done", parts: [{ type: "image", file_id: "F9", mime: "image/png" }] } });
    });
    await main.page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "notify"));
    const mainCalls = (await recorded(main.page)).map((c) => c.cmd);
    const quickCalls = (await recorded(quick.page)).map((c) => c.cmd);
    assert.equal(mainCalls.filter((c) => c === "api_events").length, 1);
    assert.equal(mainCalls.filter((c) => c === "local_attachment_from_site").length, 1);
    assert.equal(mainCalls.filter((c) => c === "local_chat_save").length, 1);
    assert.equal(mainCalls.filter((c) => c === "notify").length, 1);
    for (const cmd of ["api_events", "local_attachment_from_site", "local_chat_save", "notify"]) assert.ok(!quickCalls.includes(cmd), cmd);
    const stored = await main.page.evaluate(() => window.__kavraMock.hooks.chats.get("L9"));
    assert.deepEqual(stored.messages.map((m) => [m.id, m.status]), [["u9", "done"], ["A9", "done"]]);
    assert.deepEqual(await main.page.evaluate(() => JSON.parse(localStorage.getItem("kavra-media-pending"))), []);
    assert.deepEqual(main.errors, []);
    assert.deepEqual(quick.errors, []);
    await main.page.close();
    await quick.page.close();
  });
});
