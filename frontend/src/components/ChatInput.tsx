import type { KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { PaperAirplaneIcon, StopIcon } from "@heroicons/react/24/outline";

interface Props {
  promptText: string;
  isRunning: boolean;
  onChange: (text: string) => void;
  onSubmit: () => void;
  onStop: () => void;
}

// An Enter that confirms an input-method composition (Japanese input) belongs to the composition, not to us.
// WebKit may end the composition before the key event, so the composing key code counts as well.
function isComposing(event: KeyboardEvent<HTMLTextAreaElement>): boolean {
  return event.nativeEvent.isComposing || event.keyCode === 229;
}

export default function ChatInput({ promptText, isRunning, onChange, onSubmit, onStop }: Props) {
  const { t } = useTranslation();
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || isComposing(event) || isRunning) {
      return;
    }
    event.preventDefault();
    onSubmit();
  };
  const empty = promptText.trim() === "";
  return (
    <div className="shrink-0 border-t border-white/5 bg-[#0a0a0c] p-6">
      <div className="group relative mx-auto max-w-5xl">
        <div className="pointer-events-none absolute -inset-1 rounded-2xl bg-linear-to-r from-cyan-500 to-blue-600 opacity-10 blur-sm transition-opacity duration-500 group-focus-within:opacity-25" />
        <div className="relative flex items-end rounded-2xl border border-white/10 bg-[#111114] p-1.5 group-focus-within:border-cyan-500/50">
          <textarea
            value={promptText}
            onChange={(event) => onChange(event.target.value)}
            onKeyDown={onKeyDown}
            disabled={isRunning}
            placeholder={t("chat.placeholder")}
            rows={1}
            className="custom-scrollbar max-h-40 min-h-14 flex-1 resize-none bg-transparent px-4 py-3 text-base text-white outline-none disabled:opacity-50"
          />
          {isRunning ? (
            <button
              type="button"
              onClick={onStop}
              title={t("chat.stop_research")}
              className="mb-1 mr-1 rounded-xl bg-red-600/20 p-3 text-red-400 shadow-lg transition-colors hover:bg-red-600 hover:text-white"
            >
              <StopIcon className="h-5 w-5" />
            </button>
          ) : (
            <button
              type="button"
              onClick={onSubmit}
              disabled={empty}
              data-testid="send-button"
              className="mb-1 mr-1 rounded-xl bg-cyan-600 p-3 text-white shadow-lg transition-colors hover:bg-cyan-500 disabled:bg-gray-800 disabled:text-gray-600"
            >
              <PaperAirplaneIcon className="h-5 w-5" />
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
