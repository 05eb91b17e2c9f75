import { useTranslation } from "react-i18next";
import { ChevronDownIcon, ChevronUpIcon } from "@heroicons/react/24/outline";
import type { TraceStep } from "../types";
import { recordedCardKey } from "../lib/trace";
import TraceStepCard from "./TraceStepCard";

interface Props {
  messagePosition: number;
  trace: TraceStep[];
  open: boolean;
  expandedRawSteps: Record<string, boolean>;
  onToggle: (messagePosition: number) => void;
  onToggleRaw: (cardKey: string) => void;
}

const noop = () => undefined;

// The recorded steps of an answer, folded at the head of its bubble. Recorded cards never offer approval.
export default function TraceToggle({ messagePosition, trace, open, expandedRawSteps, onToggle, onToggleRaw }: Props) {
  const { t } = useTranslation();
  const Chevron = open ? ChevronUpIcon : ChevronDownIcon;
  return (
    <div className="mb-4 border-b border-white/5 pb-2">
      <button
        type="button"
        onClick={() => onToggle(messagePosition)}
        className="flex items-center gap-2 text-[9px] font-bold uppercase tracking-widest text-cyan-500/60 hover:text-cyan-400"
      >
        <Chevron className="h-3 w-3" />
        {open ? t("chat.hide_trace") : t("chat.show_trace")}
      </button>
      {open && (
        <div className="mt-2 flex flex-col gap-1">
          {trace.map((step, position) => {
            const key = recordedCardKey(messagePosition, position);
            return (
              <TraceStepCard
                key={key}
                step={step}
                cardKey={key}
                rawOpen={expandedRawSteps[key] === true}
                showApproval={false}
                onToggleRaw={onToggleRaw}
                onApprove={noop}
                onReject={noop}
              />
            );
          })}
        </div>
      )}
    </div>
  );
}
