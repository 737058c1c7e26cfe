import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, RESULTS, sharedBrowser } from "./harness.mjs";

// The terminal panel and the remote-folder dialog on their check page, over the mock's echoing
// terminals and remote targets, in light and dark.

const shared = sharedBrowser({ page: "terminal-check.html", results: true });

async function openCheck(theme) {
  const opened = await openPage(shared.browser.context, shared.server.origin, `terminal-check.html?theme=${theme}`, {
    scenarios: ["terminal", "remote"],
  });
  // The browser profile is shared by the file's tests: each starts from empty storage.
  await opened.page.evaluate(() => localStorage.clear());
  await opened.page.reload();
  await opened.page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);
  await opened.page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, theme === "dark");
  return opened;
}

const callsOf = (page, cmd) => page.evaluate((c) => window.__kavraMock.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const tabs = (page) => page.locator("[role=tab]").allInnerTexts();
/** The visible rows of the active terminal, as text. */
const screenText = (page) => page.locator(".terminal-view[data-active] .xterm-rows").innerText();
const panelShown = (page) => page.evaluate(() => {
  const panel = document.querySelector(".terminal-panel");
  return !!panel && getComputedStyle(panel).display !== "none";
});

for (const theme of ["light", "dark"]) {
  describe(`terminal panel, ${theme}`, () => {
    test("a shell in the chat's folder, typing, Ctrl+J from inside the terminal, output while hidden, two tabs and an ended one", async () => {
      const { page, errors } = await openCheck(theme);
      await page.keyboard.press("Control+j");
      await page.waitForFunction(() => document.querySelectorAll("[role=tab]").length === 1);
      await page.waitForFunction(() => document.querySelector("[role=tab]")?.textContent === "proj · bash");
      const [open] = await callsOf(page, "term_open");
      assert.equal(open.cwd, "/home/user/proj");
      assert.ok(open.cols > 40 && open.rows > 5, JSON.stringify(open));
      assert.equal(typeof open.onEvent.__channel, "number");

      // The terminal has the focus: keys go to the shell, whose echo comes back on the screen.
      await page.keyboard.type("echo привет");
      await page.waitForFunction(() => document.querySelector(".terminal-view[data-active] .xterm-rows")?.textContent.includes("echo привет"));
      const typed = (await callsOf(page, "term_write")).map((a) => a.data).join("");
      assert.equal(typed, "echo привет");

      // Ctrl+J typed into the terminal hides the panel and reaches no shell.
      await page.keyboard.press("Control+j");
      await page.waitForFunction(() => getComputedStyle(document.querySelector(".terminal-panel")).display === "none");
      assert.equal((await callsOf(page, "term_write")).map((a) => a.data).join(""), "echo привет");

      // Output that arrives while the panel is hidden is there when it shows again.
      await page.evaluate((channel) => window.__kavraMock.send(channel, { type: "data", data: "\r\nсобрано за 3 с\r\n" }), open.onEvent.__channel);
      await page.keyboard.press("Control+j");
      assert.equal(await panelShown(page), true);
      await page.waitForFunction(() => document.querySelector(".terminal-view[data-active] .xterm-rows")?.textContent.includes("собрано за 3 с"));
      assert.equal((await callsOf(page, "term_open")).length, 1);

      // A second tab, and the end of the first one's shell.
      await page.getByRole("button", { name: "Новый терминал" }).click();
      await page.waitForFunction(() => [...document.querySelectorAll("[role=tab]")].map((t) => t.textContent).join("|") === "proj · bash|proj · bash");
      await page.keyboard.type("ls");
      await page.waitForFunction(() => document.querySelector(".terminal-view[data-active] .xterm-rows")?.textContent.includes("ls"));
      await page.evaluate((channel) => window.__kavraMock.send(channel, { type: "exit", code: 0 }), open.onEvent.__channel);
      await page.waitForFunction(() => document.querySelector("[role=tab]")?.textContent === "proj · bash · завершён");
      await page.screenshot({ path: join(RESULTS, `terminal-two-tabs-${theme}.png`) });

      await page.locator("[role=tab]").first().click();
      await page.waitForFunction(() => document.querySelector(".terminal-view[data-active] .xterm-rows")?.textContent.includes("[Процесс завершён]"));
      assert.match(await screenText(page), /собрано за 3 с[\s\S]*\[Процесс завершён\]/);
      // Typing into an ended shell shows no error on the screen or the page.
      await page.keyboard.type("x");
      await page.waitForTimeout(100);
      assert.doesNotMatch(await screenText(page), /закрыт/);

      // A flood is acknowledged once xterm has written it.
      assert.deepEqual(await callsOf(page, "term_ack"), []);
      await page.evaluate((channel) => window.__kavraMock.send(channel, { type: "data", data: "y\r\n".repeat(30000) }), open.onEvent.__channel);
      await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "term_ack"));
      const [ack] = await callsOf(page, "term_ack");
      assert.equal(ack.id, "t1");
      assert.ok(ack.bytes >= 90000, JSON.stringify(ack));
      assert.deepEqual(errors, []);
      await page.close();
    });
  });
}

describe("terminal panel behaviour", () => {
  test("the height drag stops at 60 % of the window and at 140 pixels and is stored", async () => {
    const { page } = await openCheck("light");
    await page.getByRole("button", { name: "Терминал", exact: true }).click();
    await page.waitForSelector("[role=tab]");
    const grip = page.getByRole("separator", { name: "Изменить высоту терминала" });
    const box = await grip.boundingBox();
    const height = () => page.evaluate(() => document.querySelector(".terminal-panel").getBoundingClientRect().height);
    assert.equal(await height(), 260);
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, 10, { steps: 4 });
    await page.mouse.up();
    assert.equal(await height(), 900 * 0.6);
    assert.equal(await page.evaluate(() => localStorage.getItem("kavra-terminal-height")), "540");
    const top = (await grip.boundingBox()).y + 4;
    await page.mouse.move(x, top);
    await page.mouse.down();
    await page.mouse.move(x, 890, { steps: 4 });
    await page.mouse.up();
    assert.equal(await height(), 140);
    assert.equal(await page.evaluate(() => localStorage.getItem("kavra-terminal-height")), "140");
    // The shell learns the new size.
    const resized = await callsOf(page, "term_resize");
    assert.ok(resized.length > 0 && resized.every((r) => r.id === "t1"), JSON.stringify(resized));
    await page.close();
  });

  test("the terminal's colours follow the theme; closing the only tab hides the panel and ends its shell", async () => {
    const { page } = await openCheck("light");
    await page.getByRole("button", { name: "Терминал", exact: true }).click();
    await page.waitForSelector(".xterm-scrollable-element");
    const background = () => page.evaluate(() => getComputedStyle(document.querySelector(".terminal-view[data-active] .xterm-scrollable-element")).backgroundColor);
    assert.equal(await background(), "rgb(244, 244, 245)");
    await page.evaluate(() => document.documentElement.classList.add("dark"));
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".terminal-view[data-active] .xterm-scrollable-element")).backgroundColor === "rgb(46, 43, 44)");
    await page.getByRole("button", { name: "Закрыть вкладку терминала" }).click();
    assert.equal(await page.locator(".terminal-panel").count(), 0);
    await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "term_close"));
    assert.deepEqual(await callsOf(page, "term_close"), [{ id: "t1" }]);
    await page.getByRole("button", { name: "Терминал", exact: true }).click();
    await page.waitForFunction(() => document.querySelector("[role=tab]")?.textContent === "proj · bash");
    assert.equal((await callsOf(page, "term_open")).length, 2);
    await page.close();
  });
});

for (const theme of ["light", "dark"]) {
  describe(`remote-folder dialog, ${theme}`, () => {
    test("hosts, a refused key in the red box, then a folder that checks out", async () => {
      const { page, errors } = await openCheck(theme);
      await page.getByRole("button", { name: "Папка на сервере…" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      assert.equal(await dialog.locator("h2").innerText(), "Папка на сервере или в контейнере");
      // The mock's system is Linux: no WSL there.
      assert.deepEqual(await page.getByRole("radio").allInnerTexts(), ["Сервер (SSH)", "Контейнер Docker"]);
      await page.waitForSelector(".remote-names");
      assert.equal(await page.locator(".remote-names").innerText(), "Сервера из ~/.ssh/config: prod, stage, build, db-1, db-2, gpu…");
      const target = page.getByLabel("Сервер", { exact: true });
      await target.fill("нет-ключа");
      await target.press("Enter");
      await page.waitForSelector(".remote-error");
      assert.match(await page.locator(".remote-error").innerText(), /не принял ключ SSH/);
      await page.screenshot({ path: join(RESULTS, `remote-dialog-${theme}.png`) });

      await page.getByRole("radio", { name: "Контейнер Docker" }).click();
      await page.waitForFunction(() => document.querySelector(".remote-names")?.textContent.startsWith("Запущенных контейнеров не видно"));
      assert.equal(await page.locator(".remote-error").count(), 0);
      await page.getByRole("radio", { name: "Сервер (SSH)" }).click();
      await target.fill("prod");
      await page.getByLabel("Папка на сервере").fill("");
      await page.getByRole("button", { name: "Подключиться" }).click();
      await page.waitForFunction(() => window.__remoteChosen?.length === 1);
      assert.deepEqual(await page.evaluate(() => window.__remoteChosen), ["ssh://prod/home/anna"]);
      assert.equal(await page.getByRole("dialog").count(), 0);
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("kavra-remote-last"))), { kind: "ssh", target: "prod", path: "" });
      // The lists asked: ssh hosts once (reused within a minute), the containers once (the look
      // at the system that decides the kinds aside).
      const asked = await page.evaluate(() => window.__kavraMock.calls.map((c) => c.cmd).filter((c) => !c.startsWith("settings_") && c !== "app_info"));
      assert.deepEqual(asked, ["ssh_hosts", "remote_check", "docker_containers", "remote_check"]);

      // The next opening shows the remembered server and "~" for the empty path.
      await page.getByRole("button", { name: "Папка на сервере…" }).click();
      await page.getByRole("dialog").waitFor();
      assert.equal(await target.inputValue(), "prod");
      assert.equal(await page.getByLabel("Папка на сервере").inputValue(), "~");
      await page.getByRole("button", { name: "Отмена" }).click();
      await page.waitForFunction(() => window.__remoteChosen?.length === 2);
      assert.deepEqual(await page.evaluate(() => window.__remoteChosen), ["ssh://prod/home/anna", null]);
      assert.deepEqual(errors, []);
      await page.close();
    });
  });
}
