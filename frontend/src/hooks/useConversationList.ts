import { useRef, useState } from "react";
import { invoke } from "../bridge";
import { createSequence } from "../lib/order";
import type { ChatHistory, ChatHistorySummary, UiMessage } from "../types";

// The stored conversations as the sidebar lists them (newest first, as the back end orders them) and the one on
// view (none while the conversation on view has never been stored). The list holds what the sidebar shows, not
// the messages: a long history then neither fills the page's memory nor delays the start. A conversation's
// messages are read when it is opened.
export function useConversationList() {
  const [chatHistories, setChatHistories] = useState<ChatHistorySummary[]>([]);
  const [currentChatId, setCurrentChatId] = useState<string | null>(null);
  // Each change of the conversation on view: an opening (from the click on), New Chat, a send's answer coming back
  // to its conversation. An opening whose messages arrive after a later change is not shown.
  const views = useRef(createSequence());
  // The list is read again after every store and deletion, on a thread of the back end's own, and a whole list
  // takes long to read: a read that answers after a later one began may have begun before a store and lack it.
  const listReads = useRef(createSequence());

  async function reloadHistories(): Promise<void> {
    const newest = listReads.current.begin();
    const list = await invoke<ChatHistorySummary[]>("get_chat_history_summaries");
    if (newest()) {
      setChatHistories(list);
    }
  }

  // Stores a conversation, puts it at the head of the list (the newest, as the back end orders them) and reads the
  // list again without waiting for it: what follows a store (the next send, which looks its title up in the list)
  // must not wait for a whole list to be read. A failure goes to the console and skips what follows it. True when
  // stored.
  async function storeConversation(history: ChatHistory): Promise<boolean> {
    try {
      await invoke("update_chat_history", { history });
    } catch (error) {
      console.error(error);
      return false;
    }
    const { id, title, updated_at } = history;
    setChatHistories((previous) => [{ id, title, updated_at }, ...previous.filter((h) => h.id !== id)]);
    // Begun now, this read is newer than every read under way, none of which may know this store.
    reloadHistories().catch((error) => console.error(error));
    return true;
  }

  // A new conversation goes on view: nothing stored yet.
  function startNew(): void {
    views.current.begin();
    setCurrentChatId(null);
  }

  // A send's answer brings its conversation back on view, under the id it is stored under (none while it has
  // never been stored), whatever the user opened meanwhile.
  function returnTo(id: string | null): void {
    views.current.begin();
    setCurrentChatId(id);
  }

  // Reads a listed conversation's messages and makes it the current one; null when it cannot be read (gone
  // since the list was read, or unreadable now: the view stays as it was) or when another change of the view
  // came after this one.
  async function open(entry: ChatHistorySummary): Promise<UiMessage[] | null> {
    const newest = views.current.begin();
    let stored: ChatHistory;
    try {
      stored = await invoke<ChatHistory>("get_chat_history", { id: entry.id });
    } catch (error) {
      console.error(error);
      return null;
    }
    if (!newest()) {
      return null;
    }
    setCurrentChatId(entry.id);
    return stored.messages;
  }

  // Deletes one stored conversation; `onCurrentDeleted` runs when it was the one on view and still is: one opened
  // or started since the click, or the conversation's own answer come back to it, stays.
  async function deleteChat(id: string, onCurrentDeleted: () => void): Promise<void> {
    const stillOnView = id === currentChatId ? views.current.since() : () => false;
    try {
      await invoke("remove_chat_history", { id });
      await reloadHistories();
      if (stillOnView()) {
        onCurrentDeleted();
      }
    } catch (error) {
      console.error(error);
    }
  }

  return {
    chatHistories,
    currentChatId,
    reloadHistories,
    storeConversation,
    startNew,
    returnTo,
    open,
    deleteChat,
  };
}
