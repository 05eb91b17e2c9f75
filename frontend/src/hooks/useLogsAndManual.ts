import { useState } from "react";
import { invoke } from "../bridge";
import { errorText } from "../lib/errorText";
import type { AppConfig, ToolLogEntry } from "../types";

const MANUAL_FALLBACK_EN = "# Manual Not Found\n\nSorry, failed to load the manual file.\n\n**Error Details:**\n";
const MANUAL_FALLBACK_JA =
  "# マニュアルファイルが見つかりません\n\n申し訳ありません。マニュアルファイルの読み込みに失敗しました。\n\n**詳細エラー:**\n";

// The two read-only views over the window: the tool-call log and the manual.
export function useLogsAndManual(appConfig: AppConfig | null) {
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

  // The manual follows the stored profile language (Japanese until one is chosen), not the interface language.
  async function openManual(): Promise<void> {
    const language = appConfig?.user_profile?.language ?? "";
    try {
      setManualContent(await invoke<string>("get_manual_content", { lang: language !== "" ? language : "Japanese" }));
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
