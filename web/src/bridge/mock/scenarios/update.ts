import type { MockBridge, Scenario } from "../mock_bridge";

// An update of «Кавра» 1.2.3 waiting to be installed. `update_install` is recorded and starts the
// download with its first "update" event; tests play the rest through `emit("update", …)`.

export const UPDATE_AVAILABLE = {
  state: "available",
  version: "1.2.3",
  notes: "Боковая панель с группами чатов, архив и карточка обновления. Исправлены зависания терминала.",
};

let installs = 0;

export const updateHooks = {
  installs: () => installs,
};

export const updateScenario: Scenario = {
  update_status: () => ({ ...UPDATE_AVAILABLE }),
  update_install: (_a: unknown, mock: MockBridge) => {
    installs++;
    void mock.emit("update", { ...UPDATE_AVAILABLE, state: "downloading", downloaded: 0, total: 200 });
    return null;
  },
};
