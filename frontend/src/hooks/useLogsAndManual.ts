import { useState } from "react";
import type { i18n as I18n } from "i18next";
import { invoke } from "../bridge";
import { errorText } from "../lib/errorText";
import { shownLanguageName } from "../i18n";
import type { ToolLogEntry } from "../types";

const MANUAL_FALLBACK_EN = "# Manual Not Found\n\nSorry, failed to load the manual file.\n\n**Error Details:**\n";
const MANUAL_FALLBACK_JA =
  "# マニュアルファイルが見つかりません\n\n申し訳ありません。マニュアルファイルの読み込みに失敗しました。\n\n**詳細エラー:**\n";

// The two read-only views over the window: the tool-call log and the manual.
export function useLogsAndManual(i18n: I18n) {
  const [logsOpen, setLogsOpen] = useState(false);
  const [toolLogs, setToolLogs] = useState<ToolLogEntry[]>([]);
  const [manualOpen, setManualOpen] = useState(false);
  const [manualContent, setManualContent] = useState("");

  async function openLogs(): Promise<void> {
    try {
      setToolLogs(await invoke<ToolLogEntry[]>("get_mcp_logs"));
      setLogsOpen(true);
    } catch (error) {
      console.error(error);
    }
  }

  // The manual comes in the language the interface shows. The profile's language alone would not do: while it is
  // still empty the interface shows the language found at start, and a manual in the other one would greet a new
  // user in a language the rest of the window does not use.
  async function openManual(): Promise<void> {
    const language = shownLanguageName(i18n);
    try {
      setManualContent(await invoke<string>("get_manual_content", { lang: language }));
    } catch (error) {
      console.error(error);
      setManualContent((language === "Japanese" ? MANUAL_FALLBACK_JA : MANUAL_FALLBACK_EN) + errorText(error));
    }
    setManualOpen(true);
  }

  return {
    logsOpen,
    toolLogs,
    openLogs,
    closeLogs: () => setLogsOpen(false),
    manualOpen,
    manualContent,
    openManual,
    closeManual: () => setManualOpen(false),
  };
}
