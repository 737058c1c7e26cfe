import type { SectionView } from "./dialog";
import { AboutSection } from "./general/about";
import { AgentSection } from "./general/agent";
import { AppearanceSection } from "./general/appearance";
import { GeneralSection } from "./general/general";
import { ShortcutsSection } from "./general/shortcuts";

// Which view draws each section of the dialog.

export const SECTION_VIEWS: Record<string, SectionView> = {
  general: GeneralSection,
  appearance: AppearanceSection,
  agent: AgentSection,
  shortcuts: ShortcutsSection,
  about: AboutSection,
};
