import type { SectionView } from "./section";
import { AboutSection } from "./general/about";
import { AgentSection } from "./general/agent";
import { AppearanceSection } from "./general/appearance";
import { GeneralSection } from "./general/general";
import { ShortcutsSection } from "./general/shortcuts";
import { ModelsSection } from "./models/models";
import { HooksSection } from "./extensions/hooks";
import { AgentsSection, CommandsSection, SkillsSection } from "./extensions/items";
import { McpSection } from "./extensions/mcp";
import { MemorySection } from "./extensions/memory";
import { PluginsSection } from "./extensions/plugins";
import { AutomationsSection } from "./work/automations";
import { TelegramSection } from "./work/telegram";
import { UsageSection } from "./work/usage";

// Which view draws each section of the dialog.

export const SECTION_VIEWS: Record<string, SectionView> = {
  general: GeneralSection,
  appearance: AppearanceSection,
  agent: AgentSection,
  shortcuts: ShortcutsSection,
  models: ModelsSection,
  memory: MemorySection,
  mcp: McpSection,
  plugins: PluginsSection,
  skills: SkillsSection,
  commands: CommandsSection,
  agents: AgentsSection,
  hooks: HooksSection,
  usage: UsageSection,
  automations: AutomationsSection,
  telegram: TelegramSection,
  about: AboutSection,
};
