import type { Scenario } from "../mock_bridge";

// Titles made from the first words of the question, as the service would answer.

export const chatTitleScenario: Scenario = {
  chat_title: (args: { text?: string }) => {
    const words = String(args?.text ?? "").trim().split(/\s+/).filter(Boolean).slice(0, 4);
    if (words.length === 0) throw "пустой вопрос";
    const title = words.join(" ");
    return title.charAt(0).toUpperCase() + title.slice(1);
  },
};
