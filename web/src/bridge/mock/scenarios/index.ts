import type { Scenario } from "../mock_bridge";
import { agentHooks, agentScenario } from "./agent";
import { catalogueScenario } from "./catalogue";
import { chatTitleScenario } from "./chat_title";
import { chatsHooks, chatsScenario } from "./chats";
import { dialogsHooks, dialogsScenario } from "./dialogs";
import { editorsHooks, editorsScenario } from "./editors";
import { extensionsScenario } from "./extensions";
import { filesScenario } from "./files";
import { fsFindScenario } from "./fs_find";
import { gitHooks, gitScenario } from "./git";
import { pickFolderHooks, pickFolderScenario } from "./pick_folder";
import { repliesHooks, repliesScenario } from "./replies";
import { sharesHooks, sharesScenario } from "./shares";
import { terminalHooks, terminalScenario } from "./terminal";
import { remoteScenario } from "./remote";
import { quickScenario } from "./quick";
import { sidebarHooks, sidebarScenario } from "./sidebar";
import { accountHooks, accountScenario } from "./account";
import { updateHooks, updateScenario } from "./update";
import { manyChatsScenario } from "./many_chats";
import { appHooks, appScenario } from "./app";
import { providersHooks, providersScenario } from "./providers";
import { memoryScenario } from "./memory";
import { mcpHooks, mcpScenario } from "./mcp";
import { pluginsScenario } from "./plugins";
import { importScenario } from "./import";
import { usageScenario } from "./usage";
import { automationsScenario } from "./automations";
import { telegramHooks, telegramScenario } from "./telegram";
import { mediaHooks, mediaScenario } from "./media";

// Named scenarios that a browser test picks before the page's scripts run. Unlike the plain
// values a test can pass, these answer with functions and keep state for the page's lifetime.

export const SCENARIOS: Record<string, Scenario> = {
  catalogue: catalogueScenario,
  chats: chatsScenario,
  agent: agentScenario,
  chat_title: chatTitleScenario,
  files: filesScenario,
  replies: repliesScenario,
  extensions: extensionsScenario,
  dialogs: dialogsScenario,
  fs_find: fsFindScenario,
  git: gitScenario,
  shares: sharesScenario,
  editors: editorsScenario,
  pick_folder: pickFolderScenario,
  terminal: terminalScenario,
  remote: remoteScenario,
  quick: quickScenario,
  sidebar: sidebarScenario,
  account: accountScenario,
  update: updateScenario,
  many_chats: manyChatsScenario,
  app: appScenario,
  providers: providersScenario,
  memory: memoryScenario,
  mcp: mcpScenario,
  plugins: pluginsScenario,
  import: importScenario,
  usage: usageScenario,
  automations: automationsScenario,
  telegram: telegramScenario,
  media: mediaScenario,
};

export const scenarioHooks = {
  chats: chatsHooks,
  agent: agentHooks,
  replies: repliesHooks,
  dialogs: dialogsHooks,
  shares: sharesHooks,
  editors: editorsHooks,
  git: gitHooks,
  pick_folder: pickFolderHooks,
  terminal: terminalHooks,
  sidebar: sidebarHooks,
  account: accountHooks,
  update: updateHooks,
  app: appHooks,
  providers: providersHooks,
  mcp: mcpHooks,
  telegram: telegramHooks,
  media: mediaHooks,
};

/** The named scenarios laid over each other in the given order; an unknown name is an error. */
export function namedScenarios(names: readonly string[]): Scenario {
  let out: Scenario = {};
  for (const name of names) {
    const s = SCENARIOS[name];
    if (!s) throw new Error(`unknown mock scenario "${name}"`);
    out = { ...out, ...s };
  }
  return out;
}
