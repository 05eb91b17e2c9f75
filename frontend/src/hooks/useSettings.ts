import { useRef, useState } from "react";
import type { i18n as I18n } from "i18next";
import { invoke } from "../bridge";
import { applyProfileLanguage } from "../i18n";
import { createSequence, createSerialQueue } from "../lib/order";
import { toggledToolNames } from "../lib/settings";
import { newToolEditorState } from "../lib/toolEditor";
import type {
  AppConfig,
  CustomToolDefinition,
  RagStatus,
  SettingsTab,
  ToolEditorState,
  UserProfile,
} from "../types";
import { errorText } from "../lib/errorText";

// The settings record as the page holds it, the settings dialog, the custom tools and their editor. Every change
// takes effect on the page's copy at once and is sent whole to the back end.
export function useSettings(i18n: I18n) {
  const [appConfig, setAppConfig] = useState<AppConfig | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsTab, setSettingsTab] = useState<SettingsTab>("general");
  const [ragStatus, setRagStatus] = useState<RagStatus>({ status: "idle", progress: 0, total: 0 });
  const [customTools, setCustomTools] = useState<CustomToolDefinition[]>([]);
  const [toolEditor, setToolEditor] = useState<ToolEditorState | null>(null);
  const [toolEditorOpen, setToolEditorOpen] = useState(false);
  // Each opening of the tool editor draws it anew, so that no box keeps text of the tool it showed before.
  const [toolEditorSession, setToolEditorSession] = useState(0);

  // Every settings record goes to the back end through this one line, in the order the changes were made, and
  // so does every read of the stored record: it then sees every change sent before it.
  const settingsLine = useRef(createSerialQueue());
  // Each change of the page's copy of the settings: a read that began before one does not replace the copy.
  const configChanges = useRef(createSequence());
  // The newest copy, for handlers that build a new record after waiting for something.
  const latestConfig = useRef<AppConfig | null>(null);
  const toolLists = useRef(createSequence());
  // Each press of Add or of an edit button: a script text that arrives after a later press opens nothing.
  const toolOpenings = useRef(createSequence());

  function setConfigCopy(next: AppConfig): void {
    configChanges.current.begin();
    latestConfig.current = next;
    setAppConfig(next);
  }

  // Reads the stored settings into the page's copy and gives back the settings the page now holds: the stored
  // record, or the page's own copy when the user changed it while the read was under way.
  async function loadConfig(): Promise<AppConfig> {
    const unchanged = configChanges.current.since();
    const config = await settingsLine.current(() => invoke<AppConfig>("get_config"));
    if (!unchanged() && latestConfig.current !== null) {
      return latestConfig.current;
    }
    latestConfig.current = config;
    setAppConfig(config);
    return config;
  }

  async function loadCustomTools(): Promise<void> {
    const newest = toolLists.current.begin();
    try {
      const tools = await invoke<CustomToolDefinition[]>("list_custom_tools");
      if (newest()) {
        setCustomTools(tools);
      }
    } catch (error) {
      console.error("Failed to load custom tools", error);
    }
  }

  // Sends one whole record. Saves are not merged, but each waits for the one before it, so the stored file
  // always ends with the newest record.
  function saveConfig(config: AppConfig): void {
    void settingsLine.current(() => invoke("update_config", { config }).catch((error) => console.error(error)));
  }

  function changeConfig(next: AppConfig): void {
    setConfigCopy(next);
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
      setConfigCopy({ ...appConfig, [field]: value });
    }
  }

  function saveCurrentConfig(): void {
    if (appConfig) {
      saveConfig(appConfig);
    }
  }

  // The header's model choice is remembered in the settings, once they have been read.
  function rememberModel(name: string): void {
    if (appConfig) {
      changeConfig({ ...appConfig, last_selected_model: name });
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

  function showToolEditor(state: ToolEditorState): void {
    setToolEditor(state);
    setToolEditorSession((session) => session + 1);
    setToolEditorOpen(true);
  }

  function openNewTool(): void {
    toolOpenings.current.begin();
    showToolEditor(newToolEditorState());
  }

  async function openToolForEdit(definition: CustomToolDefinition): Promise<void> {
    const newest = toolOpenings.current.begin();
    let script = "";
    if (definition.tool_type === "script" && definition.script) {
      try {
        script = await invoke<string>("get_custom_tool_script", { scriptName: definition.script });
      } catch (error) {
        console.error(error);
        return;
      }
    }
    if (newest()) {
      showToolEditor({ def: definition, script });
    }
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

  return {
    appConfig,
    loadConfig,
    settingsOpen,
    openSettings: () => setSettingsOpen(true),
    closeSettings: () => setSettingsOpen(false),
    settingsTab,
    setSettingsTab,
    ragStatus,
    setRagStatus,
    customTools,
    loadCustomTools,
    toolEditor,
    setToolEditor,
    toolEditorSession,
    toolEditorOpen,
    closeToolEditor: () => setToolEditorOpen(false),
    updateProfileField,
    toggleAutoApprove,
    toggleTool,
    editConfigText,
    saveCurrentConfig,
    rememberModel,
    selectKnowledgeFolder,
    startKnowledgeSync,
    openNewTool,
    openToolForEdit,
    saveToolEditor,
  };
}
