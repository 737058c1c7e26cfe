import "../theme/theme.css";
import { bridge } from "../bridge/current";
import { appApi } from "../lib/api";
import { initAuth } from "../lib/auth";
import { runStore } from "../chat/run_store";
import { installMedia } from "../media/send";
import { prepareRenderers } from "../markdown/prepare";
import { setHomeDir } from "../lib/paths";
import { setSiteBase } from "../lib/site";
import { startPage } from "../lib/startup";
import { MainRoot } from "./main_root";
import { installSettingsDialog } from "../settings/dialog";
import { shortcutProblemNotice } from "../settings/app_info";
import { toast } from "../ui/toast";

// Long enough to read the reason and where to choose other keys.
const SHORTCUT_NOTICE_MS = 12000;

installSettingsDialog();

function afterFirstRender(): void {
  void initAuth();
  void runStore().init();
  installMedia();
  // Code grammars and the formula typesetter get ready while the page is idle, not in an answer's stream.
  void prepareRenderers();
  appApi
    .info()
    .then((info) => {
      setSiteBase(info.site);
      document.documentElement.dataset.platform = info.platform;
      const notice = shortcutProblemNotice(info);
      if (notice) toast(notice, "error", SHORTCUT_NOTICE_MS);
    })
    .catch(() => {});
  bridge
    .homeDir()
    .then(setHomeDir)
    .catch(() => {});
  // The frame reports the page ready once it listens for commands (the back end then shows the window).
}

void startPage(MainRoot, afterFirstRender);
