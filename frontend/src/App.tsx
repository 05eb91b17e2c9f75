import { useCallback, useEffect } from "react";
import { useTranslation } from "react-i18next";
import { invoke, listen } from "./bridge";
import { applyProfileLanguage } from "./i18n";
import { hasArtifactOpening } from "./lib/artifacts";
import { PAGE_STYLE } from "./pageStyle";
import type { ChatHistorySummary, RagStatus, TraceStep } from "./types";
import { useArtifacts } from "./hooks/useArtifacts";
import { useChatRun } from "./hooks/useChatRun";
import { useConversationList } from "./hooks/useConversationList";
import { useLayout } from "./hooks/useLayout";
import { useLogsAndManual } from "./hooks/useLogsAndManual";
import { useModelServer } from "./hooks/useModelServer";
import { useSettings } from "./hooks/useSettings";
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

// The root of the page: it joins the parts of the interface's state (hooks/), runs the start-up sequence, and
// draws the window from them. The regions under components/ change the state only through the hooks' handlers.
export default function App() {
  const { i18n } = useTranslation();

  const settings = useSettings(i18n);
  const modelServer = useModelServer(settings.rememberModel);
  const conversations = useConversationList();
  const layout = useLayout();
  const chat = useChatRun({
    i18n,
    selectedModel: modelServer.selectedModel,
    chatHistories: conversations.chatHistories,
    currentChatId: conversations.currentChatId,
    returnTo: conversations.returnTo,
    storeConversation: conversations.storeConversation,
    openArtifacts: () => layout.setArtifactsOpen(true),
    checkEngine: modelServer.checkEngine,
  });
  const artifacts = useArtifacts({
    chatMessages: chat.chatMessages,
    rewriteMessage: chat.rewriteMessage,
    chatHistories: conversations.chatHistories,
    currentChatId: conversations.currentChatId,
    storeConversation: conversations.storeConversation,
  });
  const views = useLogsAndManual(i18n);

  // ---- Start-up ------------------------------------------------------------------------------------------

  // Settings, server status, stored conversations and models, each after the one before; the first failure ends
  // the sequence and only reaches the console. Also run whole by the set-up guide's retry button, while the user
  // may go on changing settings or picking a model: what the user changes meanwhile stays.
  async function loadInitialData(): Promise<void> {
    const noPick = modelServer.noPickSince();
    try {
      const config = await settings.loadConfig();
      applyProfileLanguage(i18n, config.user_profile?.language);
      await modelServer.checkEngine();
      await conversations.reloadHistories();
      await modelServer.loadModels(config.last_selected_model ?? "", noPick);
    } catch (error) {
      console.error(error);
    }
  }

  useEffect(() => {
    void loadInitialData();
    void settings.loadCustomTools();
    const subscriptions = [
      listen<TraceStep>("trace-step", (event) => chat.appendTraceStep(event.payload)),
      listen<RagStatus>("rag-status", (event) => settings.setRagStatus(event.payload)),
    ];
    for (const subscription of subscriptions) {
      subscription.catch((error) => console.error(error));
    }
    return () => {
      for (const subscription of subscriptions) {
        subscription.then((unlisten) => unlisten()).catch(() => undefined);
      }
    };
    // Once: what it calls only uses setters, references and the i18n instance, which never change.
  }, []);

  // ---- Conversations in the sidebar ----------------------------------------------------------------------

  function newChat(): void {
    conversations.startNew();
    chat.showConversation([]);
  }

  async function openChat(entry: ChatHistorySummary): Promise<void> {
    const messages = await conversations.open(entry);
    if (messages === null) {
      return;
    }
    chat.showConversation(messages);
    layout.setArtifactsOpen(messages.some((m) => m.role === "assistant" && hasArtifactOpening(m.content)));
  }

  // One handler for the whole run of the page: the messages and their Markdown are drawn again when it changes.
  const openLink = useCallback((url: string): void => {
    invoke("open_browser", { url }).catch(() => undefined);
  }, []);

  // ---- Outline -------------------------------------------------------------------------------------------

  return (
    <div
      className={`flex h-screen w-full overflow-hidden bg-[#0a0a0c] text-white ${layout.resizing ? "cursor-col-resize select-none [&_*]:cursor-col-resize!" : ""}`}
    >
      <Sidebar
        open={layout.sidebarOpen}
        width={layout.sidebarWidth}
        chatHistories={conversations.chatHistories}
        currentChatId={conversations.currentChatId}
        onNewChat={newChat}
        onOpenChat={(entry) => void openChat(entry)}
        onDeleteChat={(id) => void conversations.deleteChat(id, newChat)}
        onOpenManual={() => void views.openManual()}
        onOpenSettings={settings.openSettings}
        onStartResize={layout.startResize}
      />

      <main className="flex min-w-0 flex-1 flex-col bg-[#0a0a0c]">
        <HeaderBar
          sidebarOpen={layout.sidebarOpen}
          engineOnline={modelServer.engineOnline}
          modelNames={modelServer.modelNames}
          selectedModel={modelServer.selectedModel}
          hasArtifacts={artifacts.artifacts.length > 0}
          artifactsOpen={layout.artifactsOpen}
          onToggleSidebar={layout.toggleSidebar}
          onSelectModel={modelServer.selectModel}
          onOpenLogs={() => void views.openLogs()}
          onToggleArtifacts={layout.toggleArtifacts}
        />
        <div className="flex min-h-0 flex-1">
          <ChatView
            scrollRef={chat.chatScrollRef}
            chatMessages={chat.chatMessages}
            isRunning={chat.isRunning}
            engineOnline={modelServer.engineOnline}
            liveTrace={chat.liveTrace}
            expandedTraces={chat.expandedTraces}
            expandedRawSteps={chat.expandedRawSteps}
            onToggleTrace={chat.toggleTraceExpanded}
            onToggleRaw={chat.toggleRawStep}
            onApprove={chat.approvePlan}
            onReject={chat.rejectPlan}
            onOpenLink={openLink}
            onPickPrompt={chat.setPromptText}
            onOpenSettings={settings.openSettings}
            onRetryConnection={() => void loadInitialData()}
          />
          {layout.artifactsOpen && (
            <aside
              data-testid="artifacts-panel"
              style={{ width: layout.artifactsWidth }}
              className="relative shrink-0 overflow-hidden border-l border-white/5 bg-[#0d0d10] shadow-2xl"
            >
              <ArtifactsPanel
                artifacts={artifacts.artifacts}
                selectedArtifactId={artifacts.selectedArtifactId}
                onSelect={artifacts.selectArtifact}
                onClose={() => layout.setArtifactsOpen(false)}
                onRename={(id, title) => void artifacts.renameArtifact(id, title)}
                onDelete={(id) => void artifacts.deleteArtifact(id)}
                onExport={(id, format) => void artifacts.exportArtifact(id, format)}
                onOpenLink={openLink}
              />
              <ResizeHandle edge="artifacts" onStart={layout.startResize} />
            </aside>
          )}
        </div>
        <ChatInput
          promptText={chat.promptText}
          isRunning={chat.isRunning}
          onChange={chat.setPromptText}
          onSubmit={() => void chat.submitPrompt()}
          onStop={() => void chat.stopResearch()}
        />
      </main>

      {views.logsOpen && <LogsDialog toolLogs={views.toolLogs} onClose={views.closeLogs} />}
      {settings.settingsOpen && settings.appConfig && (
        <SettingsDialog
          appConfig={settings.appConfig}
          ragStatus={settings.ragStatus}
          customTools={settings.customTools}
          settingsTab={settings.settingsTab}
          onTabChange={settings.setSettingsTab}
          onClose={settings.closeSettings}
          onProfileField={settings.updateProfileField}
          onToggleAutoApprove={settings.toggleAutoApprove}
          onToggleTool={settings.toggleTool}
          onEditText={settings.editConfigText}
          onSaveText={settings.saveCurrentConfig}
          onSelectFolder={() => void settings.selectKnowledgeFolder()}
          onSync={() => void settings.startKnowledgeSync()}
          onAddTool={settings.openNewTool}
          onEditTool={(definition) => void settings.openToolForEdit(definition)}
        />
      )}
      {views.manualOpen && (
        <ManualDialog manualContent={views.manualContent} onClose={views.closeManual} onOpenLink={openLink} />
      )}
      {settings.toolEditorOpen && settings.toolEditor && (
        <ToolEditorDialog
          key={settings.toolEditorSession}
          toolEditor={settings.toolEditor}
          onChange={settings.setToolEditor}
          onClose={settings.closeToolEditor}
          onSave={() => void settings.saveToolEditor()}
        />
      )}
      <style>{PAGE_STYLE}</style>
    </div>
  );
}
