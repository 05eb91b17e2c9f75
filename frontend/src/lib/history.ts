import type { ChatHistory, ChatHistorySummary, UiMessage } from "../types";

// A random version-4 UUID. crypto.randomUUID exists only in secure contexts, which the app's own scheme need not
// be; getRandomValues exists everywhere.
export function newChatId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The first 20 UTF-16 code units of the typed text. A character cut in half is dropped whole: a lone surrogate
// would not survive the way to the stored file.
export function titleFromPrompt(typed: string): string {
  let title = typed.slice(0, 20);
  const last = title.charCodeAt(title.length - 1);
  if (title.length === 20 && last >= 0xd800 && last <= 0xdbff) {
    title = title.slice(0, 19);
  }
  return title;
}

// The conversation as stored after an answer: a stored conversation keeps its id and its title; a new one gets a
// fresh id and a title from the text that started the send.
export function storedConversation(
  currentChatId: string | null,
  histories: ChatHistorySummary[],
  typed: string,
  messages: UiMessage[],
): ChatHistory {
  const stored = currentChatId === null ? undefined : histories.find((h) => h.id === currentChatId);
  return {
    id: currentChatId ?? newChatId(),
    title: stored && stored.title !== "" ? stored.title : titleFromPrompt(typed),
    messages,
    updated_at: new Date().toISOString(),
  };
}
