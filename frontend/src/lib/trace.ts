import type { TraceStep } from "../types";

// The approval buttons stand on the live approval card from the moment the agent asks until it records the
// user's decision (a "user_action" step) or the run's panel goes away. A recorded trace never offers them.
export function showsApprovalButtons(step: TraceStep, live: boolean, liveTrace: TraceStep[]): boolean {
  return step.role === "approval_required" && live && !liveTrace.some((s) => s.role === "user_action");
}

export function liveCardKey(position: number): string {
  return `current-${position}`;
}

export function recordedCardKey(messagePosition: number, stepPosition: number): string {
  return `${messagePosition}-${stepPosition}`;
}
