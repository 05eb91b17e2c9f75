import { useTranslation } from "react-i18next";
import type { TraceStep } from "../types";
import { liveCardKey, showsApprovalButtons } from "../lib/trace";
import TraceStepCard from "./TraceStepCard";

interface Props {
  liveTrace: TraceStep[];
  expandedRawSteps: Record<string, boolean>;
  onToggleRaw: (cardKey: string) => void;
  onApprove: () => void;
  onReject: () => void;
}

// The steps of the run in progress, as they arrive, followed by the waiting bubble.
export default function ResearchProgressPanel({ liveTrace, expandedRawSteps, onToggleRaw, onApprove, onReject }: Props) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col items-start gap-6" data-testid="research-progress">
      <div className="w-full max-w-[85%] rounded-2xl border border-white/5 bg-black/40 p-5">
        <div className="mb-4 flex items-center gap-2">
          <span className="h-2 w-2 animate-ping rounded-full bg-cyan-500" />
          <span className="text-[10px] font-bold uppercase tracking-widest text-cyan-500">{t("chat.research_process")}</span>
        </div>
        <div className="custom-scrollbar flex max-h-[600px] flex-col gap-3 overflow-y-auto scroll-smooth pr-2">
          {liveTrace.length === 0 ? (
            <div className="animate-pulse text-[10px] italic text-gray-600">{t("common.thinking")}</div>
          ) : (
            liveTrace.map((step, position) => {
              const key = liveCardKey(position);
              return (
                <TraceStepCard
                  key={key}
                  step={step}
                  cardKey={key}
                  rawOpen={expandedRawSteps[key] === true}
                  showApproval={showsApprovalButtons(step, true, liveTrace)}
                  onToggleRaw={onToggleRaw}
                  onApprove={onApprove}
                  onReject={onReject}
                />
              );
            })
          )}
        </div>
      </div>
      <div className="flex items-center rounded-2xl border border-white/10 bg-white/5 px-6 py-4">
        <div className="flex gap-1.5">
          <span className="h-2 w-2 animate-bounce rounded-full bg-cyan-500" />
          <span className="h-2 w-2 animate-bounce rounded-full bg-cyan-500 [animation-delay:150ms]" />
          <span className="h-2 w-2 animate-bounce rounded-full bg-cyan-500 [animation-delay:300ms]" />
        </div>
        <span className="ml-4 text-sm font-semibold text-gray-400">{t("common.thinking")}</span>
      </div>
    </div>
  );
}
