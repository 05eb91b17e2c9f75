import { useRef, useState } from "react";
import { invoke } from "../bridge";
import type { ChatHistory, ChatHistorySummary, UiMessage } from "../types";

// The stored conversations as the sidebar lists them (newest first, as the back end orders them) and the one on
// view (none while the conversation on view has never been stored). The list holds what the sidebar shows, not
// the messages: a long history then neither fills the page's memory nor delays the start. A conversation's
// messages are read when it is opened.
export function useConversationList() {
  const [chatHistories, setChatHistories] = useState<ChatHistorySummary[]>([]);
  const [currentChatId, setCurrentChatId] = useState<string | null>(null);
  // Counts the openings of conversations (and New Chat): a conversation whose messages arrive after the user has
  // opened another one, or started a new one, is not shown.
  const openings = useRef(0);

  async function reloadHistories(): Promise<void> {
    setChatHistories(await invoke<ChatHistorySummary[]>("get_chat_history_summaries"));
  }

  // Stores a conversation, puts it at the head of the list (the newest, as the back end orders them) and reads the
  // list again without waiting for it: what follows a store (the next send, which looks its title up in the list)
  // must not wait for a whole list to be read. A failure goes to the console and skips what follows it.
  async function storeConversation(history: ChatHistory, afterStored: () => void = () => undefined): Promise<void> {
    try {
      await invoke("update_chat_history", { history });
    } catch (error) {
      console.error(error);
      return;
    }
    afterStored();
    const { id, title, updated_at } = history;
    setChatHistories((previous) => [{ id, title, updated_at }, ...previous.filter((h) => h.id !== id)]);
    reloadHistories().catch((error) => console.error(error));
  }

  // A new conversation goes on view: nothing stored yet.
  function startNew(): void {
    openings.current += 1;
    setCurrentChatId(null);
  }

  // Reads a listed conversation's messages and makes it the current one; null when it cannot be read (gone
  // since the list was read, or unreadable now: the view stays as it was) or when another opening, or New Chat,
  // came after this one.
  async function open(entry: ChatHistorySummary): Promise<UiMessage[] | null> {
    const opening = ++openings.current;
    let stored: ChatHistory;
    try {
      stored = await invoke<ChatHistory>("get_chat_history", { id: entry.id });
    } catch (error) {
      console.error(error);
      return null;
    }
    if (opening !== openings.current) {
      return null;
    }
    setCurrentChatId(entry.id);
    return stored.messages;
  }

  // Deletes one stored conversation; `onCurrentDeleted` runs when it was the one on view.
  async function deleteChat(id: string, onCurrentDeleted: () => void): Promise<void> {
    try {
      await invoke("remove_chat_history", { id });
      await reloadHistories();
      if (id === currentChatId) {
        onCurrentDeleted();
      }
    } catch (error) {
      console.error(error);
    }
  }

  return {
    chatHistories,
    currentChatId,
    setCurrentChatId,
    reloadHistories,
    storeConversation,
    startNew,
    open,
    deleteChat,
  };
}
