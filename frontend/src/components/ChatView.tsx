import type { RefObject } from "react";
import type { TraceStep, UiMessage } from "../types";
import MessageBubble from "./MessageBubble";
import ResearchProgressPanel from "./ResearchProgressPanel";
import EmptyState from "./EmptyState";
import OnboardingGuide from "./OnboardingGuide";

interface Props {
  scrollRef: RefObject<HTMLDivElement | null>;
  chatMessages: UiMessage[];
  isRunning: boolean;
  engineOnline: boolean;
  liveTrace: TraceStep[];
  expandedTraces: Record<number, boolean>;
  expandedRawSteps: Record<string, boolean>;
  onToggleTrace: (position: number) => void;
  onToggleRaw: (cardKey: string) => void;
  onApprove: () => void;
  onReject: () => void;
  onOpenLink: (url: string) => void;
  onPickPrompt: (text: string) => void;
  onOpenSettings: () => void;
  onRetryConnection: () => void;
}

const NO_RAW_STEPS: Record<string, boolean> = {};

// The scrolling conversation: the empty-conversation view, the messages, and the live run at the end.
export default function ChatView(props: Props) {
  const { chatMessages, isRunning, engineOnline } = props;
  return (
    <div
      ref={props.scrollRef}
      data-testid="chat-view"
      className="custom-scrollbar flex min-w-0 flex-1 flex-col gap-8 overflow-y-auto scroll-smooth p-8"
    >
      {chatMessages.length === 0 && !isRunning && (
        <div className="mx-auto flex min-h-full w-full max-w-4xl flex-col items-center justify-center p-8">
          {engineOnline ? (
            <EmptyState onPickPrompt={props.onPickPrompt} onOpenSettings={props.onOpenSettings} />
          ) : (
            <OnboardingGuide onRetry={props.onRetryConnection} />
          )}
        </div>
      )}
      {chatMessages.map((message, position) => (
        <MessageBubble
          key={position}
          message={message}
          position={position}
          traceOpen={props.expandedTraces[position] === true}
          // A closed trace draws no card, so the state of the cards matters only to an open one.
          expandedRawSteps={props.expandedTraces[position] === true ? props.expandedRawSteps : NO_RAW_STEPS}
          onToggleTrace={props.onToggleTrace}
          onToggleRaw={props.onToggleRaw}
          onOpenLink={props.onOpenLink}
        />
      ))}
      {isRunning && (
        <ResearchProgressPanel
          liveTrace={props.liveTrace}
          expandedRawSteps={props.expandedRawSteps}
          onToggleRaw={props.onToggleRaw}
          onApprove={props.onApprove}
          onReject={props.onReject}
        />
      )}
    </div>
  );
}
