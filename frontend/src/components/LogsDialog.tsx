import { useTranslation } from "react-i18next";
import { CommandLineIcon, XMarkIcon } from "@heroicons/react/24/outline";
import type { ToolLogEntry } from "../types";
import Overlay from "./Overlay";

interface Props {
  toolLogs: ToolLogEntry[];
  onClose: () => void;
}

const PART_LABEL = "mb-1 text-[9px] uppercase tracking-widest text-gray-600";

// The tool calls the back end recorded, oldest first, as loaded when the dialog was opened.
export default function LogsDialog({ toolLogs, onClose }: Props) {
  const { t } = useTranslation();
  return (
    <Overlay layer={300} className="bg-black/80 p-12">
      <div
        role="dialog"
        aria-label={t("chat.mcp_logs_title")}
        className="flex h-full w-full flex-col overflow-hidden rounded-2xl border border-white/10 bg-[#111114] shadow-2xl"
      >
        <div className="flex items-center justify-between border-b border-white/5 p-6">
          <div className="flex items-center gap-3">
            <CommandLineIcon className="h-6 w-6 text-cyan-400" />
            <h2 className="text-xl font-bold text-white">{t("chat.mcp_logs_title")}</h2>
          </div>
          <button
            type="button"
            data-testid="close-logs"
            onClick={onClose}
            className="rounded-xl p-2 text-white transition-colors hover:bg-white/5"
          >
            <XMarkIcon className="h-6 w-6" />
          </button>
        </div>
        <div className="custom-scrollbar flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto bg-black/20 p-6">
          {toolLogs.length === 0 ? (
            <p className="italic text-gray-500">{t("chat.no_logs")}</p>
          ) : (
            toolLogs.map((entry, index) => {
              const success = entry.status === "success";
              return (
                <div
                  key={index}
                  data-testid="log-entry"
                  className="shrink-0 overflow-hidden rounded-xl border border-white/5 bg-black/40"
                >
                  <div className="flex items-center justify-between border-b border-white/5 bg-white/5 px-4 py-2">
                    <div className="flex items-center gap-3">
                      <span className="font-mono text-[10px] text-gray-500">{entry.timestamp}</span>
                      <span className="text-xs font-bold text-cyan-400">{entry.tool_name}</span>
                    </div>
                    <span
                      data-testid="log-status"
                      className={`rounded-full px-2 py-0.5 text-[10px] font-bold ${
                        success ? "bg-green-500/10 text-green-400" : "bg-red-500/10 text-red-400"
                      }`}
                    >
                      {entry.status.toUpperCase()}
                    </span>
                  </div>
                  <div className="flex flex-col gap-3 p-4 font-mono text-[11px]">
                    <div>
                      <p className={PART_LABEL}>{t("chat.input_label")}</p>
                      <p data-testid="log-input" className="break-words text-yellow-200/80">
                        {entry.input}
                      </p>
                    </div>
                    <div className="border-t border-white/5 pt-3">
                      <p className={PART_LABEL}>{t("chat.output_label")}</p>
                      <p data-testid="log-output" className="line-clamp-6 break-words text-gray-300">
                        {entry.output}
                      </p>
                    </div>
                  </div>
                </div>
              );
            })
          )}
        </div>
      </div>
    </Overlay>
  );
}
