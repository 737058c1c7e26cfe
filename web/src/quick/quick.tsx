import "../theme/theme.css";
import { appApi } from "../lib/api";
import { initAuth } from "../lib/auth";
import { setSiteBase } from "../lib/site";
import { startPage } from "../lib/startup";
import { QuickRoot } from "./quick_root";

function afterFirstRender(): void {
  void initAuth();
  appApi
    .info()
    .then((info) => setSiteBase(info.site))
    .catch(() => {});
}

void startPage(QuickRoot, afterFirstRender);
