import { memo } from "react";
import { useTranslation } from "react-i18next";
import type { UiMessage } from "../types";
import { replaceArtifactMarkers } from "../lib/artifacts";
import MarkdownContent from "./MarkdownContent";
import TraceToggle from "./TraceToggle";

interface Props {
  message: UiMessage;
  position: number;
  traceOpen: boolean;
  expandedRawSteps: Record<string, boolean>;
  onToggleTrace: (position: number) => void;
  onToggleRaw: (cardKey: string) => void;
  onOpenLink: (url: string) => void;
}

// One message of the conversation: the user's on the right, everything else on the left. Drawn again only when
// its own props change (its message, its trace's state, the handlers, which stay the same), so typing, a running
// send's trace and dialogs draw no message.
function MessageBubble({
  message,
  position,
  traceOpen,
  expandedRawSteps,
  onToggleTrace,
  onToggleRaw,
  onOpenLink,
}: Props) {
  const { t } = useTranslation();
  const isUser = message.role === "user";
  const text =
    message.role === "assistant" ? replaceArtifactMarkers(message.content, t("chat.artifact_created")) : message.content;
  return (
    <div className={`flex w-full ${isUser ? "justify-end" : "justify-start"}`} data-testid="message" data-role={message.role}>
      <div
        className={
          isUser
            ? "max-w-[90%] rounded-lg border border-white/10 bg-linear-to-br from-blue-600 to-indigo-700 px-3 py-1.5 font-medium text-white shadow-lg"
            : "max-w-[90%] rounded-lg border border-white/5 bg-white/[0.03] p-3.5 shadow-sm"
        }
      >
        {message.trace && message.trace.length > 0 && (
          <TraceToggle
            messagePosition={position}
            trace={message.trace}
            open={traceOpen}
            expandedRawSteps={expandedRawSteps}
            onToggle={onToggleTrace}
            onToggleRaw={onToggleRaw}
          />
        )}
        <MarkdownContent text={text} className="text-base leading-relaxed" onOpenLink={onOpenLink} />
      </div>
    </div>
  );
}

export default memo(MessageBubble);
