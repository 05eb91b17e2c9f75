import { en } from "../i18n/en";
import { ja } from "../i18n/ja";
import type { UiMessage } from "../types";

// The fixed words that open the notice of a failed send, in each interface language: a conversation keeps its
// notice in the language it was written in, whatever language shows when the conversation goes on.
const NOTICE_OPENINGS = [en, ja].map((dictionary) => dictionary.chat.send_failed.split("{{error}}")[0]);

// Whether a message is the page's notice of a failed send. The notice is stored as an assistant message, like an
// answer, in a format with no room for a mark of its own, so it is known by its opening words; the same rule then
// holds for a conversation opened from storage and for one that failed a moment ago.
export function isSendFailureNotice(message: UiMessage): boolean {
  return (
    message.role === "assistant" &&
    NOTICE_OPENINGS.some((opening) => opening !== "" && message.content.startsWith(opening))
  );
}

// The conversation as the model reads it. A notice is the page's own words, not an answer the model gave: read
// as its earlier answer, it would lead the model to go on from a failure instead of answering. The question
// before a notice stays, so the next send asks it again.
export function conversationForModel(messages: UiMessage[]): UiMessage[] {
  return messages.filter((message) => !isSendFailureNotice(message));
}
