import "../theme/theme.css";
import { bridge } from "../bridge/current";
import { appApi } from "../lib/api";
import { initAuth } from "../lib/auth";
import { runStore } from "../chat/run_store";
import { installMedia } from "../media/send";
import { setHomeDir } from "../lib/paths";
import { setSiteBase } from "../lib/site";
import { startPage } from "../lib/startup";
import { MainRoot } from "./main_root";
import { installSettingsDialog } from "../settings/dialog";

installSettingsDialog();

function afterFirstRender(): void {
  void initAuth();
  void runStore().init();
  installMedia();
  appApi
    .info()
    .then((info) => {
      setSiteBase(info.site);
      document.documentElement.dataset.platform = info.platform;
    })
    .catch(() => {});
  bridge
    .homeDir()
    .then(setHomeDir)
    .catch(() => {});
  // The frame reports the page ready once it listens for commands (the back end then shows the window).
}

void startPage(MainRoot, afterFirstRender);
