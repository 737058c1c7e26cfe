import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, RESULTS, sharedBrowser } from "./harness.mjs";

// The side pane of the chat view on its check page: the changes of the chat, the git repository
// with its history and branches, the files tree, text search and the viewer, in light and dark.

const shared = sharedBrowser({ page: "workspace-check.html", results: true });

async function openView(theme, query = "") {
  const opened = await openPage(shared.browser.context, shared.server.origin, `workspace-check.html?theme=${theme}${query}`, {
    scenarios: ["catalogue", "chats", "git", "files", "editors"],
  });
  await opened.page.setViewportSize({ width: 1280, height: 800 });
  await opened.page.waitForSelector(".changes-pill");
  return opened;
}

const callsOf = (page, cmd) => page.evaluate((c) => window.__kavraMock.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const shot = (page, name, theme) => page.screenshot({ path: join(RESULTS, `workspace-${name}-${theme}.png`) });

for (const theme of ["light", "dark"]) {
  describe(`side pane, ${theme}`, () => {
    test("changes: one row per path with summed counts and every diff; a failed edit adds nothing", async () => {
      const { page, errors } = await openView(theme);
      assert.equal((await page.locator(".changes-pill").innerText()).replace(/\s+/g, " "), "2 +5 −2");
      await page.locator(".changes-pill").click();
      await page.waitForSelector(".side-pane");
      assert.match(await page.locator('[data-tab="changes"]').innerText(), /Изменения\s*\+5\s*−2/);
      const rows = page.locator(".change-row");
      assert.equal(await rows.count(), 2);
      assert.match(await rows.nth(0).innerText(), /app\.ts\s+src\/app\.ts\s+\+4\s+−2/);
      await rows.nth(0).locator("button").click();
      assert.equal(await rows.nth(0).locator('[data-testid="diff-view"]').count(), 3);
      await shot(page, "changes", theme);
      // Toggling the open tab closes the pane; the files button opens the Files tab.
      await page.locator(".changes-pill").click();
      assert.equal(await page.locator(".side-pane").count(), 0);
      await page.getByLabel("Файлы проекта").click();
      assert.equal(await page.locator('[data-tab="files"]').getAttribute("aria-selected"), "true");
      assert.deepEqual(errors, []);
    });

    test("git: stage all, discard two, commit with all false, history with a merge and details, a new branch", async () => {
      const { page, errors } = await openView(theme);
      await page.evaluate(() => window.__kavraMock.hooks.git.reset());
      await page.getByLabel("Файлы проекта").click();
      await page.locator('[data-tab="git"]').click();
      await page.waitForSelector(".git-section");
      assert.match(await page.getByRole("tab", { name: /Изменения · 3/ }).innerText(), /Изменения · 3/);
      await page.locator('.git-file[data-path="a.txt"] button[aria-expanded]').click();
      await page.waitForSelector('.git-file[data-path="a.txt"] [data-testid="diff-view"]');
      const diffText = await page.locator('.git-file[data-path="a.txt"] [data-testid="diff-view"]').innerText();
      assert.ok(!diffText.includes("diff --git") && !diffText.includes("index "), diffText);
      await shot(page, "git", theme);

      // Discard of a tracked and an untracked file asks first, in the app's own dialog answered
      // with Enter, and sends them apart.
      const native = [];
      page.on("dialog", (d) => {
        native.push(d.message());
        void d.dismiss();
      });
      await page.locator('.git-file[data-path="n.txt"]').hover();
      await page.locator('.git-file[data-path="n.txt"]').getByLabel("Вернуть как было").click();
      const question = page.locator(".confirm-dialog");
      await question.waitFor();
      assert.equal(await question.locator(".confirm-question").innerText(), "Вернуть «n.txt» как было? Изменения пропадут.");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "git_files"));
      await question.waitFor({ state: "detached" });
      assert.deepEqual(native, []);
      assert.deepEqual((await callsOf(page, "git_files"))[0], { repo: "/home/user/proj", action: "discard", paths: [], untracked: ["n.txt"] });

      await page.getByRole("button", { name: "Подготовить всё" }).click();
      await page.waitForSelector('[data-section="Подготовлено"]');
      assert.deepEqual((await callsOf(page, "git_files"))[1], { repo: "/home/user/proj", action: "stage", paths: ["a.txt", "src/app.ts"], untracked: null });
      assert.equal(await page.getByLabel("Сообщение коммита").getAttribute("placeholder"), "Сообщение коммита");
      await page.getByRole("button", { name: "Сообщение от модели" }).click();
      await page.waitForFunction(() => document.querySelector('[aria-label="Сообщение коммита"]')?.value !== "");
      assert.deepEqual((await callsOf(page, "git_message"))[0], { repo: "/home/user/proj", providerId: "kavra", model: "qwen3.8-max" });
      await page.getByRole("button", { name: "Коммит и отправить" }).click();
      await page.getByText(/Коммит [0-9a-f]{7} отправлен/).waitFor();
      assert.equal((await callsOf(page, "git_commit"))[0].all, false);
      assert.equal((await callsOf(page, "git_push")).length, 1);
      await page.getByText("Изменений нет — всё закоммичено.").waitFor();

      await page.getByRole("tab", { name: "История" }).click();
      await page.waitForSelector(".git-commit");
      assert.equal(await page.locator(".git-commit").count(), 5);
      const chips = await page.locator(".ref-chip").evaluateAll((els) => els.map((e) => [e.textContent, e.dataset.on]));
      assert.deepEqual(chips, [["feature/chat-view", "0"], ["origin/feature/chat-view", "0"], ["main", "0"], ["метка v1", "0"]]);
      await page.locator(".git-commit").nth(2).locator("button").click();
      await page.waitForSelector(".commit-details pre");
      assert.match(await page.locator(".commit-details pre").innerText(), /Автор: Анна/);
      await shot(page, "history", theme);

      await page.locator(".branch-button").click();
      await page.getByLabel("Найти или создать ветку").fill("feat");
      await page.locator(".branch-create").waitFor();
      assert.equal((await page.locator(".branch-popover button").last().innerText()).trim(), "Создать ветку «feat»");
      await shot(page, "branches", theme);
      await page.getByLabel("Найти или создать ветку").press("Enter");
      await page.getByText("Создана ветка feat").waitFor();
      assert.deepEqual((await callsOf(page, "git_switch"))[0], { repo: "/home/user/proj", name: "feat", create: true });
      assert.deepEqual(errors, []);
    });

    test("git: a failing action toasts and still refetches; polling stops while the tab is hidden", async () => {
      const { page } = await openView(theme);
      await page.clock.install();
      await page.evaluate(() => window.__kavraMock.hooks.git.reset());
      await page.getByLabel("Файлы проекта").click();
      await page.locator('[data-tab="git"]').click();
      await page.waitForSelector(".git-section");
      await page.evaluate(() => window.__kavraMock.hooks.git.failNext("git_files", "индекс занят"));
      const before = (await callsOf(page, "git_status")).length;
      await page.getByRole("button", { name: "Подготовить всё" }).click();
      await page.getByText("индекс занят").waitFor();
      await page.waitForFunction((n) => window.__kavraMock.calls.filter((c) => c.cmd === "git_status").length > n, before);

      await page.clock.runFor(5_100);
      const polled = (await callsOf(page, "git_status")).length;
      await page.waitForFunction((n) => window.__kavraMock.calls.filter((c) => c.cmd === "git_status").length >= n, polled);
      await page.locator('[data-tab="files"]').click();
      const hidden = (await callsOf(page, "git_status")).length;
      await page.clock.runFor(20_000);
      assert.equal((await callsOf(page, "git_status")).length, hidden);
      await page.locator('[data-tab="git"]').click();
      await page.clock.runFor(5_100);
      await page.waitForFunction((n) => window.__kavraMock.calls.filter((c) => c.cmd === "git_status").length > n, hidden);

      // A hidden page polls nothing; the window gaining focus asks for the status at once.
      const setHidden = (value) =>
        page.evaluate((v) => {
          Object.defineProperty(document, "visibilityState", { value: v ? "hidden" : "visible", configurable: true });
          document.dispatchEvent(new Event("visibilitychange"));
        }, value);
      await setHidden(true);
      await page.waitForTimeout(100);
      const asleep = (await callsOf(page, "git_status")).length;
      await page.clock.runFor(20_000);
      assert.equal((await callsOf(page, "git_status")).length, asleep);
      await setHidden(false);
      await page.evaluate(() => window.__kavraMock.focus(true));
      await page.waitForFunction((n) => window.__kavraMock.calls.filter((c) => c.cmd === "git_status").length > n, asleep);
    });

    test("files: tree with filter and a failing folder, search hits, viewer of code, selection into the composer", async () => {
      const { page, errors } = await openView(theme);
      await page.getByLabel("Файлы проекта").click();
      await page.waitForSelector(".tree-row");
      await page.locator('.tree-row[data-path="/home/user/proj/src"]').click();
      await page.locator('.tree-row[data-path="/home/user/proj/src/main"]').click();
      await page.locator('.tree-row[data-path="/home/user/proj/src/main/manual.md"]').waitFor();
      assert.equal(await page.locator('.tree-row[data-path="/home/user/proj/src/main/manual.md"]').evaluate((e) => e.style.paddingLeft), "36px");
      await page.locator('.tree-row[data-path="/home/user/proj/locked"]').click();
      await page.getByText("нет доступа к папке").waitFor();
      await shot(page, "tree", theme);
      await page.getByLabel("Найти среди открытых папок").fill("MA");
      assert.equal(await page.locator('.tree-row[data-path="/home/user/proj/README.md"]').count(), 0);
      assert.equal(await page.locator('.tree-row[data-path="/home/user/proj/src/main/manual.md"]').count(), 1);
      assert.equal(await page.locator('.tree-row[data-path="/home/user/proj/docs"]').evaluate((e) => e.classList.contains("opacity-50")), true);
      assert.equal(await page.locator('.tree-row[data-path="/home/user/proj/src/main"]').evaluate((e) => e.classList.contains("opacity-50")), false);

      await page.getByRole("button", { name: "Поиск в тексте" }).click();
      await page.getByLabel("Текст в файлах проекта").fill("a");
      await page.getByLabel("Текст в файлах проекта").press("Enter");
      assert.equal((await callsOf(page, "fs_grep")).length, 0);
      await page.getByLabel("Текст в файлах проекта").fill(" ab ");
      await page.getByLabel("Текст в файлах проекта").press("Enter");
      await page.waitForSelector(".grep-hit");
      assert.deepEqual(await callsOf(page, "fs_grep"), [{ root: "/home/user/proj", query: "ab" }]);
      assert.deepEqual(await page.locator(".grep-path").allInnerTexts(), ["src/a.rs", "README.md"]);
      await shot(page, "search", theme);
      await page.getByLabel("Текст в файлах проекта").fill("many");
      await page.getByLabel("Текст в файлах проекта").press("Enter");
      await page.getByText("Показаны первые 200 совпадений — уточните запрос").waitFor();
      await page.getByLabel("Текст в файлах проекта").fill("few");
      await page.getByLabel("Текст в файлах проекта").press("Enter");
      await page.waitForFunction(() => document.querySelectorAll(".grep-hit").length === 199);
      assert.equal(await page.getByText("Показаны первые 200 совпадений — уточните запрос").count(), 0);
      await page.getByLabel("Текст в файлах проекта").fill("ab");
      await page.getByLabel("Текст в файлах проекта").press("Enter");
      await page.locator(".grep-hit").first().click();
      await page.waitForSelector(".code-line");
      await page.getByLabel("К файлам").click();
      assert.equal(await page.locator(".grep-hit").count(), 3);
      await page.locator(".grep-hit").first().click();

      // src/a.rs at line 2: lines 3 and Shift+5 go into the composer as a fenced excerpt. The
      // composer's draft of the chat outlives the page, so it starts empty here.
      await page.getByTestId("composer-input").fill("");
      await page.waitForSelector(".code-line");
      await page.locator('tr[data-line="3"] .line-no').click();
      await page.locator('tr[data-line="5"] .line-no').click({ modifiers: ["Shift"] });
      assert.equal(await page.locator(".selection-bar span").first().innerText(), "Строки 3–5 · Shift — расширить");
      await shot(page, "selection", theme);
      await page.locator(".selection-bar").getByRole("button", { name: "В чат" }).click();
      assert.equal(await page.locator(".selection-bar").count(), 0);
      const text = await page.getByTestId("composer-input").inputValue();
      assert.equal(text, "`src/a.rs` (строки 3–5):\n```rs\n    let b = 2;\n    println!(\"{}\", a + b);\n    let c = a * b;\n```\n");
      assert.deepEqual(errors, []);
    });

    test("viewer: picture, PDF blobs revoked, Markdown view, unsafe text, big and binary files, Открыть в…", async () => {
      const { page, errors } = await openView(theme);
      await page.evaluate(() => {
        window.__blobs = { made: [], revoked: [] };
        const make = URL.createObjectURL.bind(URL);
        const revoke = URL.revokeObjectURL.bind(URL);
        URL.createObjectURL = (b) => {
          const u = make(b);
          window.__blobs.made.push(u);
          return u;
        };
        URL.revokeObjectURL = (u) => {
          window.__blobs.revoked.push(u);
          revoke(u);
        };
      });
      const open = async (path) => {
        await page.evaluate((p) => window.__chatViewHandle().openFile(p), path);
        await page.waitForFunction(() => !document.querySelector(".viewer")?.textContent?.includes("Открываю…"));
      };
      await open("/home/user/proj/image.png");
      await page.waitForSelector(".viewer img");
      await shot(page, "image", theme);
      await open("/home/user/proj/doc.pdf");
      await page.waitForSelector(".pdf-frame");
      // The browser's PDF viewer draws a moment after the frame loads.
      await page.waitForTimeout(2_000);
      await shot(page, "pdf", theme);
      await open("/home/user/proj/doc.pdf");
      await page.waitForSelector(".pdf-frame");
      await page.getByLabel("Закрыть панель").click();
      const blobs = await page.evaluate(() => window.__blobs);
      assert.equal(blobs.made.length, 2);
      assert.deepEqual([...blobs.revoked].sort(), [...blobs.made].sort());

      await open("/home/user/proj/bad.pdf");
      assert.match(await page.locator(".viewer").innerText(), /PDF не читается/);
      assert.equal(await page.locator(".pdf-frame").count(), 0);

      await open("/home/user/proj/README.md");
      assert.equal(await page.getByRole("button", { name: "Текст", exact: true }).getAttribute("aria-pressed"), "true");
      await page.getByRole("button", { name: "Вид", exact: true }).click();
      await page.waitForSelector(".viewer strong");
      await shot(page, "markdown", theme);

      for (const p of ["/home/user/proj/evil.txt", "/home/user/proj/src/main.js"]) {
        await open(p);
        await page.waitForSelector(".code-line");
        assert.equal(await page.locator(".viewer img").count(), 0, p);
      }
      assert.ok(await page.locator('tr[data-line="2"] .code-line .hljs-comment').count() === 1, "the comment span is re-opened");

      await open("/home/user/proj/big.log");
      assert.match(await page.locator(".viewer").innerText(), /Файл большой \(300 КБ\) — откройте его в программе\./);
      await open("/home/user/proj/app.bin");
      assert.match(await page.locator(".viewer").innerText(), /Это не текстовый файл — откройте его в программе\./);
      await open("/home/user/proj/odd.dat");
      assert.match(await page.locator(".viewer").innerText(), /Это не текстовый файл/);
      await open("/home/user/proj/report.docx");
      assert.match(await page.locator(".viewer-path").innerText(), /^текст документа · ~\/proj\/report\.docx$/);

      await page.locator(".viewer .open-in").click();
      await page.getByRole("menuitem", { name: "Показать в папке" }).waitFor();
      assert.deepEqual(await page.getByRole("menuitem").allInnerTexts(), ["VS Code", "Zed", "Программой по умолчанию", "Показать в папке"]);
      await page.getByRole("menuitem", { name: "Zed" }).click();
      await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "open_in"));
      assert.deepEqual((await callsOf(page, "open_in"))[0], { editor: "zed", path: "/home/user/proj/report.docx" });
      await page.getByLabel("К файлам").click();
      await page.locator(".files-tab .open-in").click();
      assert.deepEqual(await page.getByRole("menuitem").allInnerTexts(), ["VS Code", "Zed", "Открыть в файловом менеджере"]);
      assert.deepEqual(errors, []);
    });
  });
}

describe("side pane edges", () => {
  test("a folder outside git and an empty folder", async () => {
    const { page } = await openView("light", "&cwd=/no-git/empty");
    await page.getByLabel("Файлы проекта").click();
    await page.getByText("Папка пуста").waitFor();
    await page.locator('[data-tab="git"]').click();
    await page.getByText("Папка проекта не в git-репозитории.").waitFor();
    assert.equal(await page.locator(".git-header").count(), 0);
  });

  test("a pane link from an answer opens the file at its line; a stored width out of range gives 460", async () => {
    const { page } = await openView("light");
    await page.evaluate(() => localStorage.setItem("kavra-pane-width", "1000"));
    await page.getByText("src/a.rs").first().click();
    await page.waitForSelector('tr[data-line="3"].bg-spark-soft\\/25');
    assert.equal(Math.round((await page.locator(".side-pane").boundingBox()).width), 460);
  });

  test("dragging the handle widens the pane and stores the width; a narrow window caps it at 60 %", async () => {
    const { page } = await openView("light");
    await page.getByLabel("Файлы проекта").click();
    const handle = await page.getByRole("separator", { name: "Изменить ширину панели" }).boundingBox();
    await page.mouse.move(handle.x + 4, 400);
    await page.mouse.down();
    await page.mouse.move(handle.x - 96, 400, { steps: 4 });
    await page.mouse.up();
    assert.equal(Math.round((await page.locator(".side-pane").boundingBox()).width), 560);
    assert.equal(await page.evaluate(() => localStorage.getItem("kavra-pane-width")), "560");
    await page.setViewportSize({ width: 700, height: 800 });
    assert.equal(Math.round((await page.locator(".side-pane").boundingBox()).width), 420);
  });
});
