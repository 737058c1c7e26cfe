import "../theme/theme.css";
import "./quick.css";
import { appApi } from "../lib/api";
import { initAuth } from "../lib/auth";
import { setSiteBase } from "../lib/site";
import { startPage } from "../lib/startup";
import { installMedia } from "../media/send";
import { QuickRoot } from "./quick_root";

function afterFirstRender(): void {
  void initAuth();
  installMedia();
  appApi
    .info()
    .then((info) => setSiteBase(info.site))
    .catch(() => {});
}

void startPage(QuickRoot, afterFirstRender);
