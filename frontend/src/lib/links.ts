// Link targets in rendered Markdown come from model output or from documents, so they are untrusted.

// Only an absolute web or mail address is handed to the system's opener: anything else (file:, a relative path,
// a custom scheme) could start a local program.
export function isOpenableUrl(target: string): boolean {
  return /^(https?:\/\/|mailto:)/i.test(target.trim()) && !/[\u0000-\u001f\u007f]/.test(target);
}
