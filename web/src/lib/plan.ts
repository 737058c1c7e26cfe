import type { Plan } from "./query";

/** Whether the user's plan covers a model (the id with or without the "kavra:" prefix). */
export function planCovers(modelId: string | null | undefined, plan: Plan | null | undefined): boolean {
  if (!modelId || !plan) return false;
  const id = modelId.startsWith("kavra:") ? modelId.slice("kavra:".length) : modelId;
  if (Array.isArray(plan.models)) return plan.models.includes(id);
  return /kimi|glm/i.test(id);
}

/** "plan" when the plan covers the model, "wait" while it is blocked without overflow, else null. */
export function planState(plan: Plan | null | undefined, modelId: string | null | undefined): "plan" | "wait" | null {
  if (!plan || !planCovers(modelId, plan)) return null;
  if (plan.blocked) return plan.overflow ? null : "wait";
  return "plan";
}
