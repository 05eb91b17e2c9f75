import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, listen } from "./bridge";
import { applyProfileLanguage } from "./i18n";
import {
  extractArtifacts,
  hasArtifactOpening,
  isUsableArtifactTitle,
  removeArtifactElements,
  renameArtifactTags,
} from "./lib/artifacts";
import { storedConversation } from "./lib/history";
import { chatModelNames, chooseModel } from "./lib/models";
import { createSerialQueue, toggledToolNames } from "./lib/settings";
import { newToolEditorState } from "./lib/toolEditor";
import { PAGE_STYLE } from "./pageStyle";
import type {
  AgentResponse,
  AppConfig,
  Artifact,
  ChatHistory,
  ChatHistorySummary,
  CustomToolDefinition,
  RagStatus,
  ResizeEdge,
  SettingsTab,
  ToolEditorState,
  ToolLogEntry,
  TraceStep,
  UiMessage,
  UserProfile,
} from "./types";
import ArtifactsPanel from "./components/ArtifactsPanel";
import ChatInput from "./components/ChatInput";
import ChatView from "./components/ChatView";
import HeaderBar from "./components/HeaderBar";
import LogsDialog from "./components/LogsDialog";
import ManualDialog from "./components/ManualDialog";
import ResizeHandle from "./components/ResizeHandle";
import SettingsDialog from "./components/SettingsDialog";
import Sidebar from "./components/Sidebar";
import ToolEditorDialog from "./components/ToolEditorDialog";

const SIDEBAR_MIN = 200;
const SIDEBAR_MAX = 450;
const ARTIFACTS_MIN = 300;
const ARTIFACTS_MAX = 800;

const MANUAL_FALLBACK_EN = "# Manual Not Found\n\nSorry, failed to load the manual file.\n\n**Error Details:**\n";
const MANUAL_FALLBACK_JA =
  "# マニュアルファイルが見つかりません\n\n申し訳ありません。マニュアルファイルの読み込みに失敗しました。\n\n**詳細エラー:**\n";

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, Math.round(value)));
}

function errorText(error: unknown): string {
  return typeof error === "string" ? error : String(error);
}

// The conversation list holds what the sidebar shows, not the messages: a long history then neither fills the
// page's memory nor delays the start. A conversation's messages are read when it is opened.
function listChats(): Promise<ChatHistorySummary[]> {
  return invoke<ChatHistorySummary[]>("get_chat_history_summaries");
}

// The root of the page. Every value of the interface lives here; the regions under components/ draw from it and
// change it only through the handlers below. Handlers read the state of the drawing that made them (a send keeps
// working on the conversation it began with); updates that build on the previous value use the newest one.
export default function App() {
  const { i18n } = useTranslation();

  const [chatMessages, setChatMessages] = useState<UiMessage[]>([]);
  const [ragStatus, setRagStatus] = useState<RagStatus>({ status: "idle", progress: 0, total: 0 });
  const [customTools, setCustomTools] = useState<CustomToolDefinition[]>([]);
  const [toolEditor, setToolEditor] = useState<ToolEditorState | null>(null);
  const [toolEditorOpen, setToolEditorOpen] = useState(false);
  const [promptText, setPromptText] = useState("");
  const [modelNames, setModelNames] = useState<string[]>([]);
  const [selectedModel, setSelectedModel] = useState("");
  const [engineOnline, setEngineOnline] = useState(false);
  const [isRunning, setIsRunning] = useState(false);
  const [liveTrace, setLiveTrace] = useState<TraceStep[]>([]);
  const [expandedTraces, setExpandedTraces] = useState<Record<number, boolean>>({});
  const [expandedRawSteps, setExpandedRawSteps] = useState<Record<string, boolean>>({});
  const [appConfig, setAppConfig] = useState<AppConfig | null>(null);
  const [chatHistories, setChatHistories] = useState<ChatHistorySummary[]>([]);
  const [currentChatId, setCurrentChatId] = useState<string | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [artifacts, setArtifacts] = useState<Artifact[]>([]);
  const [selectedArtifactId, setSelectedArtifactId] = useState<string | null>(null);
  const [artifactsOpen, setArtifactsOpen] = useState(false);
  const [logsOpen, setLogsOpen] = useState(false);
  const [toolLogs, setToolLogs] = useState<ToolLogEntry[]>([]);
  const [sidebarWidth, setSidebarWidth] = useState(240);
  const [artifactsWidth, setArtifactsWidth] = useState(384);
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [resizing, setResizing] = useState<ResizeEdge | null>(null);
  const [settingsTab, setSettingsTab] = useState<SettingsTab>("general");
  const [manualOpen, setManualOpen] = useState(false);
  const [manualContent, setManualContent] = useState("");

  const chatScrollRef = useRef<HTMLDivElement | null>(null);
  // Counts the openings of conversations (and New Chat): a conversation whose messages arrive after the user has
  // opened another one, or started a new one, is not shown.
  const openings = useRef(0);
  // True from the start of a send until its send_message call has settled, also after a stop has made the page
  // idle: the back end keeps one stop flag and one approval slot for all runs, so a second run must not start
  // while a stopped one may still be going.
  const sendOutstanding = useRef(false);
  // The steps of the current send as they arrive, read when the send fails: the drawn liveTrace may lag behind.
  const sendTrace = useRef<TraceStep[]>([]);
  // Every settings record goes to the back end through this one line, in the order the changes were made.
  const settingsSaves = useRef(createSerialQueue());
  // The settings as last drawn, for handlers that build a new record after waiting for something.
  const latestConfig = useRef<AppConfig | null>(appConfig);
  latestConfig.current = appConfig;

  // ---- Loaders -------------------------------------------------------------------------------------------

  async function loadInitialData(): Promise<void> {
    try {
      const config = await invoke<AppConfig>("get_config");
      setAppConfig(config);
      applyProfileLanguage(i18n, config.user_profile?.language);
      setEngineOnline(await invoke<boolean>("check_ollama"));
      setChatHistories(await listChats());
      const names = chatModelNames(await invoke<string[]>("get_ollama_models"));
      setModelNames(names);
      const choice = chooseModel(names, config.last_selected_model ?? "");
      if (choice !== null) {
        setSelectedModel(choice);
      }
    } catch (error) {
      console.error(error);
    }
  }

  async function loadCustomTools(): Promise<void> {
    try {
      setCustomTools(await invoke<CustomToolDefinition[]>("list_custom_tools"));
    } catch (error) {
      console.error("Failed to load custom tools", error);
    }
  }

  // ---- Effects, in this order: start-up, dragging, auto-scroll, artifacts ---------------------------------

  useEffect(() => {
    void loadInitialData();
    void loadCustomTools();
    const subscriptions = [
      listen<TraceStep>("trace-step", (event) => {
        sendTrace.current = [...sendTrace.current, event.payload];
        setLiveTrace((previous) => [...previous, event.payload]);
      }),
      listen<RagStatus>("rag-status", (event) => setRagStatus(event.payload)),
    ];
    for (const subscription of subscriptions) {
      subscription.catch((error) => console.error(error));
    }
    return () => {
      for (const subscription of subscriptions) {
        subscription.then((unlisten) => unlisten()).catch(() => undefined);
      }
    };
    // Once: the loaders only use setters and the i18n instance, which never change.
  }, []);

  useEffect(() => {
    if (resizing === null) {
      return;
    }
    const onMove = (event: MouseEvent) => {
      if (resizing === "sidebar") {
        setSidebarWidth(clamp(event.clientX, SIDEBAR_MIN, SIDEBAR_MAX));
      } else {
        setArtifactsWidth(clamp(window.innerWidth - event.clientX, ARTIFACTS_MIN, ARTIFACTS_MAX));
      }
    };
    const onUp = () => setResizing(null);
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
    return () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
  }, [resizing]);

  useEffect(() => {
    const area = chatScrollRef.current;
    if (area) {
      area.scrollTop = area.scrollHeight;
    }
  }, [chatMessages, liveTrace]);

  useEffect(() => {
    setArtifacts(extractArtifacts(chatMessages));
  }, [chatMessages]);

  // ---- Chat: sending and stopping -------------------------------------------------------------------------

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

    try {
      let answer: UiMessage;
      let failed = false;
      try {
        const response = await invoke<AgentResponse>("send_message", { model: selectedModel, messages: conversation });
        if (hasArtifactOpening(response.answer)) {
          setArtifactsOpen(true);
        }
        answer = { role: "assistant", content: response.answer, trace: response.trace };
      } catch (error) {
        // The run ended without an answer (the model server is gone, its address is wrong...): the notice names
        // the cause, keeps the steps seen so far and is stored like an answer, so the question is not lost.
        answer = {
          role: "assistant",
          content: i18n.t("chat.send_failed", { error: errorText(error) }),
          trace: sendTrace.current,
        };
        failed = true;
      }
      const messages: UiMessage[] = [...conversation, answer];
      setChatMessages(messages);

      const history = storedConversation(chatIdAtStart, historiesAtStart, typed, messages);
      try {
        await invoke("update_chat_history", { history });
        setCurrentChatId(history.id);
        setChatHistories(await listChats());
      } catch (error) {
        console.error(error);
      }
      if (failed) {
        // The usual cause is a server that went away after start: the header should say so.
        try {
          setEngineOnline(await invoke<boolean>("check_ollama"));
        } catch (error) {
          console.error(error);
        }
      }
    } finally {
      sendOutstanding.current = false;
      setIsRunning(false);
      setLiveTrace([]);
    }
  }

  async function stopResearch(): Promise<void> {
    try {
      await invoke("stop_chat");
      setIsRunning(false);
    } catch (error) {
      console.error(error);
    }
  }

  function openLink(url: string): void {
    invoke("open_browser", { url }).catch(() => undefined);
  }

  // ---- Live trace ----------------------------------------------------------------------------------------

  function toggleTraceExpanded(position: number): void {
    setExpandedTraces((previous) => ({ ...previous, [position]: !previous[position] }));
  }

  function toggleRawStep(cardKey: string): void {
    setExpandedRawSteps((previous) => ({ ...previous, [cardKey]: !previous[cardKey] }));
  }

  function approvePlan(): void {
    invoke("approve_tool").catch((error) => console.error(error));
  }

  function rejectPlan(): void {
    invoke("reject_tool").catch((error) => console.error(error));
  }

  // ---- Sidebar and header --------------------------------------------------------------------------------

  function startResize(edge: ResizeEdge): void {
    setResizing(edge);
  }

  function newChat(): void {
    openings.current += 1;
    setChatMessages([]);
    setCurrentChatId(null);
    setLiveTrace([]);
  }

  async function openChat(entry: ChatHistorySummary): Promise<void> {
    const opening = ++openings.current;
    let stored: ChatHistory;
    try {
      stored = await invoke<ChatHistory>("get_chat_history", { id: entry.id });
    } catch (error) {
      // Gone since the list was read (or unreadable now): the view stays as it was.
      console.error(error);
      return;
    }
    if (opening !== openings.current) {
      return;
    }
    setChatMessages(stored.messages);
    setCurrentChatId(entry.id);
    setLiveTrace([]);
    setArtifactsOpen(stored.messages.some((m) => m.role === "assistant" && hasArtifactOpening(m.content)));
  }

  async function deleteChat(id: string): Promise<void> {
    try {
      await invoke("remove_chat_history", { id });
      setChatHistories(await listChats());
      if (id === currentChatId) {
        newChat();
      }
    } catch (error) {
      console.error(error);
    }
  }

  function selectModel(name: string): void {
    setSelectedModel(name);
    if (appConfig) {
      const next: AppConfig = { ...appConfig, last_selected_model: name };
      setAppConfig(next);
      saveConfig(next);
    }
  }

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


  // ---- Artifacts -----------------------------------------------------------------------------------------

  // Stores the conversation on view after an artifact changed in it, and reads the list again once stored.
  // A conversation that was never stored stays changed in the page only.
  async function storeChangedConversation(messages: UiMessage[]): Promise<void> {
    if (currentChatId === null) {
      return;
    }
    const history: ChatHistory = {
      id: currentChatId,
      title: chatHistories.find((h) => h.id === currentChatId)?.title ?? "Chat",
      messages,
      updated_at: new Date().toISOString(),
    };
    try {
      await invoke("update_chat_history", { history });
      setChatHistories(await listChats());
    } catch (error) {
      console.error(error);
    }
  }

  // A copy of the conversation with the content of one message rewritten, or null when the message is gone.
  function withMessageRewritten(msgIdx: number, rewrite: (content: string) => string): UiMessage[] | null {
    if (msgIdx < 0 || msgIdx >= chatMessages.length) {
      return null;
    }
    return chatMessages.map((message, index) =>
      index === msgIdx ? { ...message, content: rewrite(message.content) } : message,
    );
  }

  async function renameArtifact(id: string, newTitle: string): Promise<void> {
    if (!isUsableArtifactTitle(newTitle)) {
      return;
    }
    const entry = artifacts.find((a) => a.id === id);
    if (!entry) {
      return;
    }
    const messages = withMessageRewritten(entry.msgIdx, (content) => renameArtifactTags(content, entry.title, newTitle));
    if (messages === null) {
      return;
    }
    setChatMessages(messages);
    await storeChangedConversation(messages);
  }

  async function deleteArtifact(id: string): Promise<void> {
    const entry = artifacts.find((a) => a.id === id);
    if (!entry) {
      return;
    }
    const messages = withMessageRewritten(entry.msgIdx, (content) => removeArtifactElements(content, entry.title));
    if (messages === null) {
      return;
    }
    setChatMessages(messages);
    if (selectedArtifactId === id) {
      setSelectedArtifactId(null);
    }
    await storeChangedConversation(messages);
  }

  async function exportArtifact(id: string, format: "markdown" | "word"): Promise<void> {
    const entry = artifacts.find((a) => a.id === id);
    if (!entry) {
      return;
    }
    try {
      // Null both when written and when the user cancelled the save dialog: neither shows anything.
      await invoke("export_artifact", { title: entry.title, content: entry.content, format });
    } catch (error) {
      console.error(error);
      window.alert(`Failed to export: ${errorText(error)}`);
    }
  }

  // ---- Settings ------------------------------------------------------------------------------------------

  // Sends one whole record. Saves are not merged, but each waits for the one before it, so the stored file
  // always ends with the newest record.
  function saveConfig(config: AppConfig): void {
    void settingsSaves.current(() => invoke("update_config", { config }).catch((error) => console.error(error)));
  }

  function changeConfig(next: AppConfig): void {
    setAppConfig(next);
    saveConfig(next);
  }

  function updateProfileField<K extends keyof UserProfile>(field: K, value: UserProfile[K]): void {
    if (!appConfig) {
      return;
    }
    const next: AppConfig = { ...appConfig, user_profile: { ...appConfig.user_profile, [field]: value } };
    if (field === "language") {
      applyProfileLanguage(i18n, value);
    }
    changeConfig(next);
  }

  function toggleAutoApprove(): void {
    if (!appConfig) {
      return;
    }
    changeConfig({ ...appConfig, auto_approve_research: !appConfig.auto_approve_research });
  }

  function toggleTool(name: string): void {
    if (!appConfig) {
      return;
    }
    changeConfig({ ...appConfig, enabled_tools: toggledToolNames(appConfig.enabled_tools, name) });
  }

  // The two address boxes change the page's copy while typing and are stored when they lose the focus.
  function editConfigText(field: "search_endpoint_url" | "ollama_base_url", value: string): void {
    if (appConfig) {
      setAppConfig({ ...appConfig, [field]: value });
    }
  }

  function saveCurrentConfig(): void {
    if (appConfig) {
      saveConfig(appConfig);
    }
  }

  async function selectKnowledgeFolder(): Promise<void> {
    let folder: string | null;
    try {
      folder = await invoke<string | null>("pick_knowledge_folder");
    } catch (error) {
      console.error(error);
      return;
    }
    // The picker may stay open a long time; build on the settings as they are now.
    const current = latestConfig.current;
    if (!folder || !current) {
      return;
    }
    changeConfig({ ...current, knowledge_folder: folder });
  }

  async function startKnowledgeSync(): Promise<void> {
    try {
      await invoke("sync_knowledge_base");
    } catch (error) {
      window.alert(errorText(error));
    }
  }

  function openNewTool(): void {
    setToolEditor(newToolEditorState());
    setToolEditorOpen(true);
  }

  async function openToolForEdit(definition: CustomToolDefinition): Promise<void> {
    let script = "";
    if (definition.tool_type === "script" && definition.script) {
      try {
        script = await invoke<string>("get_custom_tool_script", { scriptName: definition.script });
      } catch (error) {
        console.error(error);
        return;
      }
    }
    setToolEditor({ def: definition, script });
    setToolEditorOpen(true);
  }

  async function saveToolEditor(): Promise<void> {
    if (!toolEditor || toolEditor.def.name === "") {
      return;
    }
    try {
      await invoke("save_custom_tool", {
        definition: toolEditor.def,
        scriptContent: toolEditor.def.tool_type === "script" ? toolEditor.script : null,
      });
    } catch (error) {
      console.error(error);
      return;
    }
    setToolEditorOpen(false);
    void loadCustomTools();
  }

  // ---- Outline -------------------------------------------------------------------------------------------

  return (
    <div
      className={`flex h-screen w-full overflow-hidden bg-[#0a0a0c] text-white ${resizing ? "cursor-col-resize select-none [&_*]:cursor-col-resize!" : ""}`}
    >
      <Sidebar
        open={sidebarOpen}
        width={sidebarWidth}
        chatHistories={chatHistories}
        currentChatId={currentChatId}
        onNewChat={newChat}
        onOpenChat={(entry) => void openChat(entry)}
        onDeleteChat={(id) => void deleteChat(id)}
        onOpenManual={() => void openManual()}
        onOpenSettings={() => setSettingsOpen(true)}
        onStartResize={startResize}
      />

      <main className="flex min-w-0 flex-1 flex-col bg-[#0a0a0c]">
        <HeaderBar
          sidebarOpen={sidebarOpen}
          engineOnline={engineOnline}
          modelNames={modelNames}
          selectedModel={selectedModel}
          hasArtifacts={artifacts.length > 0}
          artifactsOpen={artifactsOpen}
          onToggleSidebar={() => setSidebarOpen((open) => !open)}
          onSelectModel={selectModel}
          onOpenLogs={() => void openLogs()}
          onToggleArtifacts={() => setArtifactsOpen((open) => !open)}
        />
        <div className="flex min-h-0 flex-1">
          <ChatView
            scrollRef={chatScrollRef}
            chatMessages={chatMessages}
            isRunning={isRunning}
            engineOnline={engineOnline}
            liveTrace={liveTrace}
            expandedTraces={expandedTraces}
            expandedRawSteps={expandedRawSteps}
            onToggleTrace={toggleTraceExpanded}
            onToggleRaw={toggleRawStep}
            onApprove={approvePlan}
            onReject={rejectPlan}
            onOpenLink={openLink}
            onPickPrompt={setPromptText}
            onOpenSettings={() => setSettingsOpen(true)}
            onRetryConnection={() => void loadInitialData()}
          />
          {artifactsOpen && (
            <aside
              data-testid="artifacts-panel"
              style={{ width: artifactsWidth }}
              className="relative shrink-0 overflow-hidden border-l border-white/5 bg-[#0d0d10] shadow-2xl"
            >
              <ArtifactsPanel
                artifacts={artifacts}
                selectedArtifactId={selectedArtifactId}
                onSelect={setSelectedArtifactId}
                onClose={() => setArtifactsOpen(false)}
                onRename={(id, title) => void renameArtifact(id, title)}
                onDelete={(id) => void deleteArtifact(id)}
                onExport={(id, format) => void exportArtifact(id, format)}
                onOpenLink={openLink}
              />
              <ResizeHandle edge="artifacts" onStart={startResize} />
            </aside>
          )}
        </div>
        <ChatInput
          promptText={promptText}
          isRunning={isRunning}
          onChange={setPromptText}
          onSubmit={() => void submitPrompt()}
          onStop={() => void stopResearch()}
        />
      </main>

      {logsOpen && <LogsDialog toolLogs={toolLogs} onClose={() => setLogsOpen(false)} />}
      {settingsOpen && appConfig && (
        <SettingsDialog
          appConfig={appConfig}
          ragStatus={ragStatus}
          customTools={customTools}
          settingsTab={settingsTab}
          onTabChange={setSettingsTab}
          onClose={() => setSettingsOpen(false)}
          onProfileField={updateProfileField}
          onToggleAutoApprove={toggleAutoApprove}
          onToggleTool={toggleTool}
          onEditText={editConfigText}
          onSaveText={saveCurrentConfig}
          onSelectFolder={() => void selectKnowledgeFolder()}
          onSync={() => void startKnowledgeSync()}
          onAddTool={openNewTool}
          onEditTool={(definition) => void openToolForEdit(definition)}
        />
      )}
      {manualOpen && <ManualDialog manualContent={manualContent} onClose={() => setManualOpen(false)} onOpenLink={openLink} />}
      {toolEditorOpen && toolEditor && (
        <ToolEditorDialog
          toolEditor={toolEditor}
          onChange={setToolEditor}
          onClose={() => setToolEditorOpen(false)}
          onSave={() => void saveToolEditor()}
        />
      )}
      <style>{PAGE_STYLE}</style>
    </div>
  );
}
