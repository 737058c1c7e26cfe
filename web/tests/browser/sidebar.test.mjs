import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { atRest, openPage, RESULTS, sharedBrowser } from "./harness.mjs";

// The sidebar on its check page, beside a stand-in chat area that logs the callbacks: the three
// views over a list with every kind of folder, groups, pinned, archived, running, waiting and
// unread chats; search; the row menu and deletion; the width handle; the account menu; and the
// update card in each state, in light and dark.

const shared = sharedBrowser({ page: "sidebar-check.html", results: true });
const SCENARIOS = ["sidebar", "account", "update"];

async function openSidebar(theme, options = {}) {
  const opened = await openPage(shared.browser.context, shared.server.origin, `sidebar-check.html?theme=${theme}`, {
    scenarios: SCENARIOS,
    ...options,
  });
  await opened.page.waitForSelector(".chat-row");
  // The unread chat's run ends just after the page asks for the runs.
  await opened.page.waitForSelector("li[data-chat-id='s-fresh'] [title='Новый ответ']");
  return opened;
}

const texts = (page, sel) => page.locator(sel).allInnerTexts();
const sectionNames = (page) => page.evaluate(() => [...document.querySelectorAll(".list-section[data-section]")].map((e) => e.dataset.section));
// Menus and cards pop in over 160 ms; the picture waits for the end of it.
const shot = async (page, name) => {
  await atRest(page);
  await page.screenshot({ path: join(RESULTS, `${name}.png`) });
};
const callsOf = (page, cmd) => page.evaluate((c) => window.__kavraMock.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const log = (page) => page.evaluate(() => window.__sidebarLog);

async function chooseView(page, label) {
  await page.getByRole("button", { name: "Вид списка" }).click();
  await page.getByRole("menuitem", { name: label }).click();
}

for (const theme of ["light", "dark"]) {
  describe(`sidebar, ${theme}`, () => {
    test("the three views, the marks and the archive", async () => {
      // The list's chats are hours to days old; at today's noon the newest are "Сегодня" and the
      // one a day old "Вчера", whenever the test runs (just after midnight they would not be).
      const noon = new Date();
      noon.setHours(12, 0, 0, 0);
      const { page, errors } = await openSidebar(theme, { clock: noon });
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), theme === "dark");

      // Projects: pinned first, then one block per folder, newest first; the home block holds the
      // chat without a folder and the one with an empty folder.
      assert.deepEqual(await sectionNames(page), ["Закреплённые", "Проекты"]);
      assert.deepEqual(await texts(page, ".project-block .block-header"), ["kavra", "log", "Домашняя папка", "app", "user"]);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".project-block")].map((b) => b.dataset.kind)), ["local", "ssh", "home", "docker", "wsl"]);
      assert.deepEqual(await texts(page, ".project-block[data-kind='home'] .chat-row-title"), ["Рецепт борща", "Новый чат"]);
      assert.equal(await page.locator(".project-block[data-kind='local'] .chat-row").count(), 5);
      assert.equal(await page.locator(".more-button").innerText(), "Ещё 2");
      // Marks: waiting (with "ждёт"), running, unread (bold).
      assert.equal(await page.locator("li[data-chat-id='s-wait'] .chat-row-waits").innerText(), "ждёт");
      assert.equal(await page.locator("li[data-chat-id='s-run'] [aria-label='Агент работает']").count(), 1);
      assert.equal(await page.locator("li[data-chat-id='s-fresh'] .chat-row-title").evaluate((e) => getComputedStyle(e).fontWeight), "700");
      await page.locator(".archive-button").click();
      assert.deepEqual(await texts(page, ".archive .chat-row-title"), ["Старый отчёт", "Прошлогодний план"]);
      await page.locator(".archive-button").click();
      await shot(page, `sidebar-projects-${theme}`);

      // A folded block with a waiting chat shows the spinner.
      await page.locator(".project-block[data-kind='local'] .block-header").click();
      assert.equal(await page.locator(".project-block[data-kind='local'] .block-header .folded-mark").count(), 1);
      await page.locator(".project-block[data-kind='local'] .block-header").click();

      await chooseView(page, "По группам");
      assert.deepEqual(await sectionNames(page), ["Закреплённые", "Группы", "Без группы"]);
      assert.deepEqual(await texts(page, ".group-block .block-header .min-w-0"), ["Работа", "Дом", "Идеи"]);
      assert.deepEqual(await texts(page, ".group-block[data-group='work'] .chat-row-title"), ["Сборка проекта", "Чистка каталога build"]);
      assert.equal(await page.locator(".group-block[data-group='ideas'] .empty-group").innerText(), "Пусто — чат сюда: меню «…» у чата → «Группа»");
      // The chat of a deleted group is ungrouped, in the plain colour.
      assert.equal(await page.locator(".list-section[data-section='Без группы'] li[data-chat-id='s-k7'] .chat-icon[data-plain]").count(), 1);
      await shot(page, `sidebar-groups-${theme}`);
      await page.locator(".group-block[data-group='work'] .block-header").hover();
      await page.getByRole("button", { name: "Группа «Работа»" }).click();
      assert.equal(await page.locator("[aria-label='Цвет группы'] [aria-pressed=true]").getAttribute("title"), "Красный");
      await shot(page, `sidebar-group-menu-${theme}`);
      await page.locator("[aria-label='Цвет группы'] [title='Фиолетовый']").click();
      await page.waitForFunction(() => window.__kavraMock.hooks.sidebar.settings().groups[0].color === "purple");
      await page.keyboard.press("Escape");
      await page.locator("li[data-chat-id='s-k7']").hover();
      await page.locator("li[data-chat-id='s-k7'] button[aria-label='Действия с чатом']").click();
      await shot(page, `sidebar-row-menu-${theme}`);
      await page.keyboard.press("Escape");

      await chooseView(page, "По дням");
      const days = await sectionNames(page);
      assert.equal(days[0], "Закреплённые");
      assert.ok(days.includes("Сегодня") && days.includes("Вчера"), days.join());
      await shot(page, `sidebar-time-${theme}`);
      assert.deepEqual((await callsOf(page, "settings_set")).map((a) => a.patch.sidebarView).filter(Boolean), ["groups", "time"]);

      assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
      assert.deepEqual(errors, []);
      await page.close();
    });

    test("the account menu, signed in and signed out", async () => {
      const { page, errors } = await openSidebar(theme);
      await page.waitForFunction(() => document.querySelector(".account-balance")?.textContent === "1\u00a0234,50 ₽");
      await page.locator(".account-card").click();
      await page.getByRole("menuitem", { name: /Баланс/ }).waitFor();
      await shot(page, `sidebar-account-menu-${theme}`);
      await page.getByRole("menuitem", { name: /Баланс/ }).click();
      assert.deepEqual(await callsOf(page, "open_site"), [{ path: "/settings?tab=billing" }]);
      await page.locator(".account-card").click();
      await page.getByRole("menuitem", { name: /Настройки/ }).click();
      assert.deepEqual((await log(page)).at(-1), ["settings", "general"]);

      await page.locator(".account-card").click();
      await page.getByRole("menuitem", { name: "Выйти" }).click();
      await page.waitForFunction(() => document.querySelector(".account-name")?.textContent === "Войти в Кавра");
      await page.locator(".account-card").click();
      await page.getByRole("menuitem", { name: "Войти через kavra.example" }).click();
      await page.waitForFunction(() => document.querySelector(".account-name")?.textContent === "Ждём вход в браузере…");
      await page.locator(".account-card").click();
      await shot(page, `sidebar-account-signed-out-${theme}`);
      await page.keyboard.press("Escape");
      await page.evaluate(() => window.__kavraMock.hooks.account.finishLogin());
      await page.waitForFunction(() => document.querySelector(".account-name")?.textContent === "Анна Петрова");
      assert.deepEqual(errors, []);
      await page.close();
    });

    test("the update card in each state; installing during a run asks first", async () => {
      const { page, errors } = await openSidebar(theme);
      const card = page.locator(".update-card");
      await card.waitFor();
      assert.equal(await page.locator(".update-title").innerText(), "Доступно «Кавра» 1.2.3");
      await shot(page, `sidebar-update-available-${theme}`);
      // The sidebar scenario has a run going: the card asks before it restarts anything.
      await page.getByRole("button", { name: "Обновить и перезапустить" }).click();
      assert.equal(
        await page.locator(".update-warning").innerText(),
        "Идёт ответ — перезапуск его оборвёт. Сделанное сохранится, продолжить можно кнопкой «Продолжить».",
      );
      assert.equal((await callsOf(page, "update_install")).length, 0);
      await shot(page, `sidebar-update-ask-${theme}`);
      await page.getByRole("button", { name: "Обновить", exact: true }).click();
      await page.waitForFunction(() => document.querySelector(".update-card")?.dataset.state === "downloading");
      assert.equal((await callsOf(page, "update_install")).length, 1);

      const states = [
        ["downloading", { state: "downloading", version: "1.2.3", downloaded: 50, total: 200 }, "Скачиваю… 25 %"],
        ["downloading-pulse", { state: "downloading", version: "1.2.3", downloaded: 50 }, "Скачиваю…"],
        ["installing", { state: "installing", version: "1.2.3" }, "Ставлю и перезапускаю…"],
        ["ready", { state: "ready", version: "1.2.3", notes: "Группы чатов и архив." }, "Поставится само, когда «Кавра» ничего не делает."],
        ["error", { state: "error", version: "1.2.3", error: "подпись не сошлась" }, "Не установилось: подпись не сошлась"],
      ];
      for (const [name, payload, line] of states) {
        await page.evaluate((p) => window.__kavraMock.emit("update", p), payload);
        await page.waitForFunction((l) => [...document.querySelectorAll(".update-line")].some((e) => e.textContent === l), line);
        await shot(page, `sidebar-update-${name}-${theme}`);
      }
      assert.equal(await page.locator(".update-card button").innerText(), "Повторить");
      await page.evaluate(() => window.__kavraMock.emit("update", { state: "ready", version: "1.2.3" }));
      assert.equal(await page.locator(".update-title").innerText(), "«Кавра» 1.2.3 скачано");
      assert.equal(await page.locator(".update-card button").innerText(), "Перезапустить сейчас");
      // The header dot of the stand-in chat area names the same update, in its one wording for every state.
      assert.equal(await page.locator(".update-dot").getAttribute("title"), "Доступно «Кавра» 1.2.3 — обновить");
      assert.deepEqual(errors, []);
      await page.close();
    });
  });
}

describe("sidebar behaviour", () => {
  test("search, row menu, rename, delete, new chats in folders and the width handle", async () => {
    const { page, errors } = await openSidebar("light", {
      scenario: { pick_folder: { value: "/home/user/projects/new-app" } },
    });
    // A stored width out of range counts as absent.
    await page.evaluate(() => localStorage.setItem("kavra-sidebar-width", "500"));
    await page.reload();
    await page.waitForSelector(".chat-row");
    assert.equal(await page.locator("aside.sidebar").evaluate((e) => e.getBoundingClientRect().width), 268);
    const handle = await page.locator(".sidebar-handle").boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, 400);
    await page.mouse.down();
    await page.mouse.move(100, 400, { steps: 4 });
    await page.mouse.up();
    assert.equal(await page.locator("aside.sidebar").evaluate((e) => e.getBoundingClientRect().width), 220);
    assert.equal(await page.evaluate(() => localStorage.getItem("kavra-sidebar-width")), "220");

    // Search: Ctrl+K's handle focuses the field; results come in day sections without archive.
    await page.evaluate(() => window.__sidebar.focusSearch());
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Поиск по чатам");
    await page.keyboard.type("сбор");
    await page.waitForFunction(() => window.__kavraMock.calls.some((c) => c.cmd === "local_chats_list" && c.args.q === "сбор"));
    await page.waitForFunction(() => document.querySelectorAll(".chat-row").length === 2);
    assert.deepEqual(await texts(page, ".chat-row-title"), ["Сборка проекта", "Разбор ошибки сборки"]);
    assert.equal(await page.locator(".archive-button").count(), 0);
    assert.equal(await page.locator(".project-block").count(), 0);
    await page.keyboard.press("Enter");
    assert.deepEqual((await log(page)).at(-1), ["open", "s-run", null]);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".project-block");

    // Rename in place.
    await page.locator("li[data-chat-id='s-k3'] .chat-row").dblclick();
    await page.locator("li[data-chat-id='s-k3'] input").fill("Тесты панели");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__kavraMock.hooks.chats.get("s-k3")?.title === "Тесты панели");
    await page.waitForFunction(() => document.querySelector("li[data-chat-id='s-k3'] .chat-row-title")?.textContent === "Тесты панели");
    // Enter ends the edit; the field going away afterwards writes nothing more.
    assert.equal((await callsOf(page, "local_chat_save")).length, 1);

    // Pin from the row menu: the chat moves to the pinned section and keeps its messages.
    await page.locator("li[data-chat-id='s-k3']").hover();
    await page.locator("li[data-chat-id='s-k3'] button[aria-label='Действия с чатом']").click();
    await page.getByRole("menuitem", { name: "Закрепить" }).click();
    await page.waitForFunction(() => document.querySelector(".list-section[data-section='Закреплённые'] li[data-chat-id='s-k3']"));
    assert.equal(await page.evaluate(() => window.__kavraMock.hooks.chats.get("s-k3").messages.length), 1);

    // Deleting the untitled chat asks first; a failure leaves it with an error toast.
    await page.evaluate(() => window.__kavraMock.setScenario({ local_chat_delete: { error: "файл чата занят" } }, true));
    const native = [];
    page.on("dialog", (d) => {
      native.push(d.message());
      void d.dismiss();
    });
    await page.locator("li[data-chat-id='s-home2']").hover();
    await page.locator("li[data-chat-id='s-home2'] button[aria-label='Действия с чатом']").click();
    await page.getByRole("menuitem", { name: "Удалить" }).click();
    const question = page.locator(".confirm-dialog");
    assert.equal(await question.locator(".confirm-question").innerText(), "Удалить чат «Новый чат»? Вернуть его будет нельзя.");
    await question.getByRole("button", { name: "Удалить" }).click();
    await page.getByRole("alert").filter({ hasText: "файл чата занят" }).waitFor();
    assert.deepEqual(native, []);
    assert.equal(await page.locator("li[data-chat-id='s-home2']").count(), 1);

    // New chats: in a block's folder, in a picked folder, in a remote target.
    await page.locator(".project-block[data-kind='docker']").hover();
    await page.locator(".project-block[data-kind='docker'] button[aria-label='Новый чат в этой папке']").click();
    assert.deepEqual((await log(page)).at(-1), ["open", null, "docker://pg-dev/app"]);
    await page.getByRole("button", { name: "Открыть папку проекта" }).click();
    await page.getByRole("menuitem", { name: "Папка на компьютере…" }).click();
    await page.waitForFunction(() => JSON.stringify(window.__sidebarLog.at(-1)) === JSON.stringify(["open", null, "/home/user/projects/new-app"]));
    await page.evaluate(() => (window.__remoteAnswer = "ssh://deploy@prod/srv"));
    await page.getByRole("button", { name: "Открыть папку проекта" }).click();
    await page.getByRole("menuitem", { name: "Сервер (SSH) или контейнер…" }).click();
    await page.waitForFunction(() => JSON.stringify(window.__sidebarLog.at(-1)) === JSON.stringify(["open", null, "ssh://deploy@prod/srv"]));
    await page.getByRole("button", { name: "Свернуть боковую панель" }).click();
    assert.deepEqual((await log(page)).at(-1), ["toggle"]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a failed list read shows its text and the rest of the panel stays usable", async () => {
    const { page, errors } = await openPage(shared.browser.context, shared.server.origin, "sidebar-check.html", {
      scenarios: SCENARIOS,
      scenario: { local_chats_list: { error: "папка чатов недоступна" } },
    });
    await page.waitForFunction(() => document.querySelector(".list-state")?.textContent === "Не удалось прочитать чаты: папка чатов недоступна", null, { timeout: 10_000 });
    await page.locator(".new-chat").click();
    assert.deepEqual((await log(page)).at(-1), ["open", null, null]);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
