import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import { extractArtifacts, isUsableArtifactTitle, removeArtifactElements, renameArtifactTags } from "../lib/artifacts";
import { errorText } from "../lib/errorText";
import type { Artifact, ChatHistory, ChatHistorySummary, UiMessage } from "../types";

interface ArtifactDeps {
  chatMessages: UiMessage[];
  rewriteMessage: (msgIdx: number, rewrite: (content: string) => string) => UiMessage[] | null;
  chatHistories: ChatHistorySummary[];
  currentChatId: string | null;
  storeConversation: (history: ChatHistory) => Promise<unknown>;
}

// The artifacts of the conversation on view, read from its answers whenever it changes, and the panel's
// handlers, which rewrite the answer an artifact stands in and store the conversation again.
export function useArtifacts(deps: ArtifactDeps) {
  const { chatMessages, chatHistories, currentChatId } = deps;
  const [artifacts, setArtifacts] = useState<Artifact[]>([]);
  const [selectedArtifactId, setSelectedArtifactId] = useState<string | null>(null);

  useEffect(() => {
    setArtifacts(extractArtifacts(chatMessages));
  }, [chatMessages]);

  // Stores the conversation on view after an artifact changed in it, and reads the list again once stored.
  // A conversation that was never stored stays changed in the page only. The messages are the whole conversation
  // as it now stands (rewriteMessage).
  async function storeChangedConversation(messages: UiMessage[]): Promise<void> {
    if (currentChatId === null) {
      return;
    }
    await deps.storeConversation({
      id: currentChatId,
      title: chatHistories.find((h) => h.id === currentChatId)?.title ?? "Chat",
      messages,
      updated_at: new Date().toISOString(),
    });
  }

  async function renameArtifact(id: string, newTitle: string): Promise<void> {
    if (!isUsableArtifactTitle(newTitle)) {
      return;
    }
    const entry = artifacts.find((a) => a.id === id);
    if (!entry) {
      return;
    }
    const messages = deps.rewriteMessage(entry.msgIdx, (content) => renameArtifactTags(content, entry.title, newTitle));
    if (messages === null) {
      return;
    }
    await storeChangedConversation(messages);
  }

  async function deleteArtifact(id: string): Promise<void> {
    const entry = artifacts.find((a) => a.id === id);
    if (!entry) {
      return;
    }
    const messages = deps.rewriteMessage(entry.msgIdx, (content) => removeArtifactElements(content, entry.title));
    if (messages === null) {
      return;
    }
    if (selectedArtifactId === id) {
      setSelectedArtifactId(null);
    }
    await storeChangedConversation(messages);
  }

  async function exportArtifact(id: string, format: "markdown" | "word"): Promise<void> {
    const entry = artifacts.find((a) => a.id === id);
    if (!entry) {
      return;
    }
    try {
      // Null both when written and when the user cancelled the save dialog: neither shows anything.
      await invoke("export_artifact", { title: entry.title, content: entry.content, format });
    } catch (error) {
      console.error(error);
      window.alert(`Failed to export: ${errorText(error)}`);
    }
  }

  return {
    artifacts,
    selectedArtifactId,
    selectArtifact: setSelectedArtifactId,
    renameArtifact,
    deleteArtifact,
    exportArtifact,
  };
}
