import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { CheckBadgeIcon, CodeBracketIcon, HandRaisedIcon, LightBulbIcon, XMarkIcon } from "@heroicons/react/24/outline";
import type { TraceStep } from "../types";

interface Props {
  step: TraceStep;
  cardKey: string;
  rawOpen: boolean;
  // Approval buttons stand on a live approval card until the agent records the user's decision.
  showApproval: boolean;
  onToggleRaw: (cardKey: string) => void;
  onApprove: () => void;
  onReject: () => void;
}

interface KindStyle {
  card: string;
  icon: ReactNode;
  labelKey: string | null;
  label: string;
  body: string;
}

const dot = (colour: string) => <span className={`inline-block h-1.5 w-1.5 shrink-0 rounded-full ${colour}`} />;

function kindStyle(kind: string): KindStyle {
  switch (kind) {
    case "plan":
      return {
        card: "border-l-4 border-l-blue-500 bg-blue-500/5 shadow-lg shadow-blue-500/5",
        icon: <CheckBadgeIcon className="h-4 w-4 shrink-0 text-blue-400" />,
        labelKey: "chat.plan",
        label: "text-xs text-blue-400",
        body: "font-bold text-blue-100 whitespace-pre-wrap",
      };
    case "thought":
      return {
        card: "border-l-2 border-l-cyan-500 bg-cyan-500/5",
        icon: <LightBulbIcon className="h-3 w-3 shrink-0 text-cyan-400" />,
        labelKey: "chat.thought",
        label: "text-gray-500",
        body: "italic text-cyan-100 whitespace-pre-wrap break-words",
      };
    case "model_raw":
      return {
        card: "border-l-2 border-l-purple-500 bg-purple-500/5",
        icon: <CodeBracketIcon className="h-3 w-3 shrink-0 text-purple-400" />,
        labelKey: "chat.model_raw",
        label: "text-gray-500",
        body: "",
      };
    case "approval_required":
      return {
        card: "border-l-4 border-l-red-500 bg-red-500/5 ring-1 ring-red-500/20",
        icon: <HandRaisedIcon className="h-4 w-4 shrink-0 text-red-400" />,
        labelKey: "chat.approval_required",
        label: "text-xs text-red-400",
        body: "font-bold text-red-100 whitespace-pre-wrap",
      };
    case "user_action":
      return {
        card: "border-l-4 border-l-green-500 bg-green-500/5",
        icon: <CheckBadgeIcon className="h-4 w-4 shrink-0 text-green-400" />,
        labelKey: "chat.user_action",
        label: "text-xs text-green-400",
        body: "font-bold text-green-100 whitespace-pre-wrap",
      };
    case "executor":
      return {
        card: "border-l-2 border-l-yellow-500 bg-black/40",
        icon: dot("bg-yellow-500"),
        labelKey: "chat.executor",
        label: "text-gray-500",
        body: "text-gray-400 whitespace-pre-wrap break-words",
      };
    case "tool_output":
      return {
        card: "border-l-2 border-l-green-500 bg-black/40",
        icon: dot("bg-green-500"),
        labelKey: "chat.tool_output",
        label: "text-gray-500",
        body: "text-gray-400 whitespace-pre-wrap break-words",
      };
    default:
      return {
        card: "bg-black/40",
        icon: dot("bg-cyan-500"),
        labelKey: null,
        label: "text-gray-500",
        body: "text-gray-400 whitespace-pre-wrap break-words",
      };
  }
}

// One step of an agent run. Bodies are plain text, never Markdown: they hold the model's and the tools' raw words.
export default function TraceStepCard({ step, cardKey, rawOpen, showApproval, onToggleRaw, onApprove, onReject }: Props) {
  const { t } = useTranslation();
  const style = kindStyle(step.role);
  const isRaw = step.role === "model_raw";
  return (
    <div
      data-testid="trace-card"
      data-kind={step.role}
      className={`rounded-xl border border-white/5 p-4 font-mono text-[11px] leading-relaxed ${style.card}`}
    >
      <div className="mb-2 flex items-center justify-between">
        <div className="flex items-center gap-2">
          {style.icon}
          <span className={`font-bold uppercase ${style.label}`}>{style.labelKey ? t(style.labelKey) : step.role}</span>
        </div>
        {isRaw && (
          <button
            type="button"
            onClick={() => onToggleRaw(cardKey)}
            className="text-[9px] font-bold uppercase text-gray-500 hover:text-purple-400"
          >
            {rawOpen ? t("chat.hide_details") : t("chat.show_details")}
          </button>
        )}
      </div>
      {isRaw ? (
        rawOpen ? (
          <pre className="overflow-x-auto whitespace-pre rounded border border-purple-500/20 bg-black/60 p-2 text-[9px] text-purple-200">
            {step.content}
          </pre>
        ) : (
          <div className="pointer-events-none text-[10px] italic text-gray-600">JSON response captured. Click to expand.</div>
        )
      ) : (
        <div className={style.body}>{step.content}</div>
      )}
      {step.role === "approval_required" && showApproval && (
        <div className="mt-4 flex gap-3">
          <button
            type="button"
            onClick={onApprove}
            className="flex flex-1 items-center justify-center gap-2 rounded-xl bg-green-600 py-2.5 font-bold text-white shadow-lg hover:bg-green-500"
          >
            <CheckBadgeIcon className="h-5 w-5" />
            {t("chat.approve")}
          </button>
          <button
            type="button"
            onClick={onReject}
            className="flex flex-1 items-center justify-center gap-2 rounded-xl bg-red-600 py-2.5 font-bold text-white shadow-lg hover:bg-red-500"
          >
            <XMarkIcon className="h-5 w-5" />
            {t("chat.reject")}
          </button>
        </div>
      )}
    </div>
  );
}
