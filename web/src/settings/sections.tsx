import type { SectionView } from "./dialog";
import { AboutSection } from "./general/about";
import { AgentSection } from "./general/agent";
import { AppearanceSection } from "./general/appearance";
import { GeneralSection } from "./general/general";
import { ShortcutsSection } from "./general/shortcuts";
import { ModelsSection } from "./models/models";

// Which view draws each section of the dialog.

export const SECTION_VIEWS: Record<string, SectionView> = {
  general: GeneralSection,
  appearance: AppearanceSection,
  agent: AgentSection,
  shortcuts: ShortcutsSection,
  models: ModelsSection,
  about: AboutSection,
};
