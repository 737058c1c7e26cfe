import "../theme/theme.css";
import "./quick.css";
import { appApi } from "../lib/api";
import { initAuth } from "../lib/auth";
import { setSiteBase } from "../lib/site";
import { startPage } from "../lib/startup";
import { installMedia } from "../media/send";
import { keepEarlyKeys } from "./early_keys";
import { QuickRoot } from "./quick_root";

function afterFirstRender(): void {
  void initAuth();
  installMedia();
  appApi
    .info()
    .then((info) => setSiteBase(info.site))
    .catch(() => {});
}

// Before anything is awaited: the window may already be shown and taking keys.
keepEarlyKeys();
void startPage(QuickRoot, afterFirstRender);
