import "../theme/theme.css";
import { bridge } from "../bridge/current";
import { appApi } from "../lib/api";
import { initAuth } from "../lib/auth";
import { runStore } from "../chat/run_store";
import { setHomeDir } from "../lib/paths";
import { setSiteBase } from "../lib/site";
import { startPage } from "../lib/startup";
import { MainRoot } from "./main_root";
import { setPendingPath } from "./pending_path";

function afterFirstRender(): void {
  void initAuth();
  void runStore().init();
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
  // The back end shows the window once the page reports ready.
  appApi
    .ready()
    .then(setPendingPath)
    .catch(() => {});
}

void startPage(MainRoot, afterFirstRender);
