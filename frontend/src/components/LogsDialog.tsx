import { useTranslation } from "react-i18next";
import { XMarkIcon } from "@heroicons/react/24/outline";
import type { ToolLogEntry } from "../types";
import Overlay from "./Overlay";

interface Props {
  toolLogs: ToolLogEntry[];
  onClose: () => void;
}

// Interim tool-call log: title, close button and one line per call. The full dialog replaces this file.
export default function LogsDialog({ toolLogs, onClose }: Props) {
  const { t } = useTranslation();
  return (
    <Overlay layer={300}>
      <div className="flex h-full w-full flex-col rounded-2xl border border-white/10 bg-[#111114]">
        <div className="flex items-center justify-between border-b border-white/5 p-6">
          <h2 className="text-xl font-bold text-white">{t("chat.mcp_logs_title")}</h2>
          <button type="button" onClick={onClose} className="rounded-xl p-2 hover:bg-white/5">
            <XMarkIcon className="h-6 w-6" />
          </button>
        </div>
        <div className="custom-scrollbar flex-1 overflow-y-auto bg-black/20 p-6 font-mono text-[11px]">
          {toolLogs.length === 0 ? (
            <p className="italic text-gray-500">{t("chat.no_logs")}</p>
          ) : (
            toolLogs.map((entry, index) => (
              <div key={index} className="text-gray-300">
                {entry.timestamp} {entry.tool_name} {entry.status.toUpperCase()}
              </div>
            ))
          )}
        </div>
      </div>
    </Overlay>
  );
}
