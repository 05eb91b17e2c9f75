import { useCallback, useEffect, useRef, useState } from "react";
import type { i18n as I18n } from "i18next";
import { invoke } from "../bridge";
import { hasArtifactOpening } from "../lib/artifacts";
import { errorText } from "../lib/errorText";
import { conversationForModel } from "../lib/failureNotice";
import { storedConversation } from "../lib/history";
import { createSequence } from "../lib/order";
import type { AgentResponse, ChatHistory, ChatHistorySummary, TraceStep, UiMessage } from "../types";

interface ChatRunDeps {
  i18n: I18n;
  selectedModel: string;
  chatHistories: ChatHistorySummary[];
  currentChatId: string | null;
  returnTo: (id: string | null) => void;
  storeConversation: (history: ChatHistory) => Promise<boolean>;
  openArtifacts: () => void;
  checkEngine: () => Promise<void>;
}

// The conversation a send works on: the one it began in, as it stands now. An artifact renamed or deleted in it
// while the send runs is changed here too, so the answer is stored and shown after the change.
interface SendRun {
  chatId: string | null;
  // Holds while the conversation on view is still the one the send began in.
  onView: () => boolean;
  messages: UiMessage[];
}

// A copy of a conversation with the content of one message rewritten, or null when the message is not there.
function withMessageRewritten(
  messages: UiMessage[],
  msgIdx: number,
  rewrite: (content: string) => string,
): UiMessage[] | null {
  if (msgIdx < 0 || msgIdx >= messages.length) {
    return null;
  }
  return messages.map((message, index) => (index === msgIdx ? { ...message, content: rewrite(message.content) } : message));
}

// The conversation on view and one agent run at a time: sending, the live trace and its plan approval, stopping,
// and storing the conversation after every answer. Handlers read the state of the drawing that made them (a
// send keeps working on the conversation it began with); updates that build on the previous value use the
// newest one.
export function useChatRun(deps: ChatRunDeps) {
  const { i18n, selectedModel, chatHistories, currentChatId } = deps;
  const [chatMessages, setChatMessages] = useState<UiMessage[]>([]);
  const [promptText, setPromptText] = useState("");
  const [isRunning, setIsRunning] = useState(false);
  const [liveTrace, setLiveTrace] = useState<TraceStep[]>([]);
  const [expandedTraces, setExpandedTraces] = useState<Record<number, boolean>>({});
  const [expandedRawSteps, setExpandedRawSteps] = useState<Record<string, boolean>>({});

  const chatScrollRef = useRef<HTMLDivElement | null>(null);
  // True from the start of a send until its send_message call has settled, also after a stop has made the page
  // idle: the back end keeps one stop flag and one approval slot for all runs, so a second run must not start
  // while a stopped one may still be going.
  const sendOutstanding = useRef(false);
  // The steps of the current send as they arrive, read when the send fails: the drawn liveTrace may lag behind.
  const sendTrace = useRef<TraceStep[]>([]);
  // Each conversation put on view (New Chat, an opening); a send's conversation is on view until the next one.
  const shown = useRef(createSequence());
  const sendRun = useRef<SendRun | null>(null);

  useEffect(() => {
    const area = chatScrollRef.current;
    if (area) {
      area.scrollTop = area.scrollHeight;
    }
  }, [chatMessages, liveTrace]);

  // One "trace-step" event of the back end.
  function appendTraceStep(step: TraceStep): void {
    sendTrace.current = [...sendTrace.current, step];
    setLiveTrace((previous) => [...previous, step]);
  }

  // Puts a conversation on view (none for a new one), without a live trace.
  function showConversation(messages: UiMessage[]): void {
    shown.current.begin();
    setChatMessages(messages);
    setLiveTrace([]);
  }

  // Rewrites one message of the conversation on view (an artifact renamed or deleted in it) and gives back the
  // conversation to store, or null when the message is not there. When a send works on this conversation, the
  // send's copy changes too and is the one to store: it may already hold the answer, which the view does not show
  // until the send has stored it, and a store without it would land after the send's own.
  function rewriteMessage(msgIdx: number, rewrite: (content: string) => string): UiMessage[] | null {
    const onView = withMessageRewritten(chatMessages, msgIdx, rewrite);
    if (onView === null) {
      return null;
    }
    setChatMessages(onView);
    const run = sendRun.current;
    const sameConversation = run !== null && (run.onView() || (run.chatId !== null && run.chatId === currentChatId));
    if (!sameConversation) {
      return onView;
    }
    run.messages = withMessageRewritten(run.messages, msgIdx, rewrite) ?? run.messages;
    return run.messages;
  }

  async function submitPrompt(): Promise<void> {
    if (promptText.trim() === "" || selectedModel === "" || isRunning || sendOutstanding.current) {
      return;
    }
    // Everything below works on the values of this drawing, whatever the user opens meanwhile.
    const typed = promptText;
    const chatIdAtStart = currentChatId;
    const historiesAtStart = chatHistories;
    const conversation: UiMessage[] = [...chatMessages, { role: "user", content: typed.trim() }];

    setChatMessages(conversation);
    setPromptText("");
    setIsRunning(true);
    setLiveTrace([]);
    sendTrace.current = [];
    sendOutstanding.current = true;
    const run: SendRun = { chatId: chatIdAtStart, onView: shown.current.since(), messages: conversation };
    sendRun.current = run;

    // Until stored, the conversation keeps the id it began with: none for a new one.
    let storedUnder = chatIdAtStart;
    let opensArtifacts = false;
    try {
      let answer: UiMessage;
      try {
        const response = await invoke<AgentResponse>("send_message", {
          model: selectedModel,
          messages: conversationForModel(conversation),
        });
        answer = { role: "assistant", content: response.answer, trace: response.trace };
        opensArtifacts = hasArtifactOpening(response.answer);
      } catch (error) {
        // The run ended without an answer (the model server is gone, its address is wrong...): the notice names
        // the cause, keeps the steps seen so far and is stored like an answer, so the question is not lost. The
        // model never reads it (conversationForModel).
        answer = {
          role: "assistant",
          content: i18n.t("chat.send_failed", { error: errorText(error) }),
          trace: sendTrace.current,
        };
      }
      run.messages = [...run.messages, answer];
      // Stored before it is shown: the send ends in one change of the screen (the answer, the progress panel
      // gone, the input usable, the conversation current in the list, the artifacts panel opened), and a second
      // send cannot begin before this conversation has its id, which would store it again as a new one.
      const history = storedConversation(chatIdAtStart, historiesAtStart, typed, run.messages);
      if (await deps.storeConversation(history)) {
        storedUnder = history.id;
      }
    } finally {
      // The conversation comes back on view with its own id, stored or not: the next send must never store these
      // messages under the id of a conversation the user opened meanwhile.
      sendRun.current = null;
      setChatMessages(run.messages);
      deps.returnTo(storedUnder);
      if (opensArtifacts) {
        deps.openArtifacts();
      }
      sendOutstanding.current = false;
      setIsRunning(false);
      setLiveTrace([]);
    }
    // The header shows the server as the last check found it. After a failure the usual cause is a server gone
    // since start; after an answer the server plainly answers (started after the page, or back after a failure),
    // and the header must not go on saying it is offline beside that answer. The run has ended: the check (up to
    // its time limit with a slow server) holds nothing the user waits for.
    deps.checkEngine().catch((error) => console.error(error));
  }

  async function stopResearch(): Promise<void> {
    try {
      await invoke("stop_chat");
      setIsRunning(false);
    } catch (error) {
      console.error(error);
    }
  }

  // The same handlers at every drawing (they only use the newest state), so the messages that receive them are
  // not drawn again.
  const toggleTraceExpanded = useCallback((position: number): void => {
    setExpandedTraces((previous) => ({ ...previous, [position]: !previous[position] }));
  }, []);

  const toggleRawStep = useCallback((cardKey: string): void => {
    setExpandedRawSteps((previous) => ({ ...previous, [cardKey]: !previous[cardKey] }));
  }, []);

  function approvePlan(): void {
    invoke("approve_tool").catch((error) => console.error(error));
  }

  function rejectPlan(): void {
    invoke("reject_tool").catch((error) => console.error(error));
  }

  return {
    chatMessages,
    promptText,
    setPromptText,
    isRunning,
    liveTrace,
    expandedTraces,
    expandedRawSteps,
    chatScrollRef,
    appendTraceStep,
    showConversation,
    rewriteMessage,
    submitPrompt,
    stopResearch,
    toggleTraceExpanded,
    toggleRawStep,
    approvePlan,
    rejectPlan,
  };
}
