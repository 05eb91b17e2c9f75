import type { ComponentType, SVGProps } from "react";
import { useTranslation } from "react-i18next";
import {
  ArrowPathIcon,
  ChevronDownIcon,
  ClipboardIcon,
  CodeBracketIcon,
  Cog6ToothIcon,
  CommandLineIcon,
  CpuChipIcon,
  DocumentArrowDownIcon,
  DocumentDuplicateIcon,
  FolderOpenIcon,
  GlobeAltIcon,
  PencilIcon,
  ShieldCheckIcon,
  XMarkIcon,
} from "@heroicons/react/24/outline";
import { CATEGORY_ORDER, TOOL_CATEGORIES, toolIcon, type ToolIcon } from "../lib/settings";
import type { AppConfig, CustomToolDefinition, RagStatus, SettingsTab, UserProfile } from "../types";
import Overlay from "./Overlay";

type Icon = ComponentType<SVGProps<SVGSVGElement>>;

interface Props {
  appConfig: AppConfig;
  ragStatus: RagStatus;
  customTools: CustomToolDefinition[];
  settingsTab: SettingsTab;
  onTabChange: (tab: SettingsTab) => void;
  onClose: () => void;
  onProfileField: <K extends keyof UserProfile>(field: K, value: UserProfile[K]) => void;
  onToggleAutoApprove: () => void;
  onToggleTool: (name: string) => void;
  // The two address boxes: typing changes the page's copy, leaving the box stores the whole record.
  onEditText: (field: "search_endpoint_url" | "ollama_base_url", value: string) => void;
  onSaveText: () => void;
  onSelectFolder: () => void;
  onSync: () => void;
  onAddTool: () => void;
  onEditTool: (definition: CustomToolDefinition) => void;
}

const TABS: { id: SettingsTab; label: string; title: string; icon: Icon }[] = [
  { id: "general", label: "settings.general", title: "settings.general", icon: Cog6ToothIcon },
  { id: "engine", label: "settings.engine", title: "settings.engine", icon: CpuChipIcon },
  { id: "tools", label: "common.managed_tools", title: "settings.tools", icon: CommandLineIcon },
  { id: "custom", label: "settings.custom_tools", title: "settings.custom", icon: CodeBracketIcon },
];

const TOOL_ICONS: Record<ToolIcon, Icon> = {
  globe: GlobeAltIcon,
  "document-down": DocumentArrowDownIcon,
  documents: DocumentDuplicateIcon,
  folder: FolderOpenIcon,
  clipboard: ClipboardIcon,
  chip: CpuChipIcon,
  terminal: CommandLineIcon,
};

const LABEL = "text-[10px] font-bold uppercase text-gray-500";
const FRAME = "w-full rounded-xl border px-3 py-2 text-white outline-none";
const TEXT_BOX = `${FRAME} border-white/5 bg-white/5 text-sm`;

type TextField = "name" | "location" | "age";
const LANGUAGES = ["Japanese", "English"];

type Flag = "hide_name" | "hide_location" | "hide_age" | "hide_language";

// The settings of the page's copy, in four tabs. Every change goes to App at once, which sends the whole record.
export default function SettingsDialog(props: Props) {
  const { t } = useTranslation();
  const { settingsTab } = props;
  const tab = TABS.find((entry) => entry.id === settingsTab) ?? TABS[0];

  return (
    <Overlay layer={300} className="bg-black/80 p-6">
      <div
        role="dialog"
        aria-label={t("common.settings")}
        className="flex h-[600px] w-full max-w-4xl overflow-hidden rounded-3xl border border-white/10 bg-[#111114] shadow-2xl"
      >
        <nav className="flex w-48 shrink-0 flex-col gap-1 border-r border-white/5 bg-black/40 p-4">
          <h2 className="mb-3 px-2 text-xs font-bold uppercase tracking-widest text-gray-600">{t("common.settings")}</h2>
          {TABS.map((entry) => (
            <button
              key={entry.id}
              type="button"
              aria-pressed={entry.id === settingsTab}
              onClick={() => props.onTabChange(entry.id)}
              className={`flex items-center gap-3 rounded-xl px-3 py-2 text-left text-sm font-medium transition-colors ${
                entry.id === settingsTab ? "bg-cyan-500/10 text-cyan-400" : "text-gray-500 hover:bg-white/5 hover:text-gray-300"
              }`}
            >
              <entry.icon className="h-4 w-4 shrink-0" />
              {t(entry.label)}
            </button>
          ))}
          <div className="flex-1" />
          <button
            type="button"
            onClick={props.onClose}
            className="flex items-center gap-3 rounded-xl px-3 py-2 text-sm text-gray-500 transition-colors hover:text-white"
          >
            <XMarkIcon className="h-4 w-4" />
            {t("common.close")}
          </button>
        </nav>

        <section className="flex min-w-0 flex-1 flex-col bg-[#0d0d10]">
          <header className="border-b border-white/5 p-5">
            <h3 className="text-sm font-bold uppercase tracking-wider text-gray-400">{t(tab.title)}</h3>
          </header>
          <div className="custom-scrollbar min-h-0 flex-1 overflow-y-auto p-6">
            {settingsTab === "general" && <GeneralTab {...props} />}
            {settingsTab === "engine" && <EngineTab {...props} />}
            {settingsTab === "tools" && <ToolCatalogue {...props} />}
            {settingsTab === "custom" && <CustomToolsTab {...props} />}
          </div>
          <footer className="flex justify-end border-t border-white/5 bg-black/20 p-4">
            <button
              type="button"
              onClick={props.onClose}
              className="rounded-xl bg-white/5 px-6 py-2 text-sm font-bold text-white transition-colors hover:bg-white/10"
            >
              {t("common.close")}
            </button>
          </footer>
        </section>
      </div>
    </Overlay>
  );
}

function PrivateToggle({ on, onClick }: { on: boolean; onClick: () => void }) {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      aria-pressed={on}
      onClick={onClick}
      className={`rounded border px-1.5 py-0.5 text-[9px] font-bold transition-colors ${
        on ? "border-red-500/30 bg-red-500/10 text-red-400" : "border-white/10 bg-gray-800 text-gray-500"
      }`}
    >
      {t("settings.hide")}
    </button>
  );
}

function GeneralTab({ appConfig, onProfileField, onToggleAutoApprove, onEditText, onSaveText }: Props) {
  const { t } = useTranslation();
  const profile = appConfig.user_profile;
  const textFields: { field: TextField; flag: Flag; label: string }[] = [
    { field: "name", flag: "hide_name", label: "settings.user_name" },
    { field: "location", flag: "hide_location", label: "settings.location" },
    { field: "age", flag: "hide_age", label: "settings.age" },
  ];
  const on = appConfig.auto_approve_research;

  return (
    <div className="flex flex-col gap-8">
      <div className="flex flex-col gap-4">
        <h4 className="flex items-center gap-2 text-xs font-bold uppercase tracking-widest text-cyan-400">
          <ShieldCheckIcon className="h-4 w-4" />
          {t("settings.privacy")}
        </h4>
        <div className="grid grid-cols-2 gap-4">
          {textFields.map(({ field, flag, label }) => (
            <div key={field} data-testid={`profile-${field}`} className="flex flex-col gap-2">
              <div className="flex items-center justify-between">
                <label htmlFor={`profile-${field}-input`} className={LABEL}>
                  {t(label)}
                </label>
                <PrivateToggle on={profile[flag]} onClick={() => onProfileField(flag, !profile[flag])} />
              </div>
              <input
                id={`profile-${field}-input`}
                type="text"
                value={profile[field]}
                onChange={(event) => onProfileField(field, event.target.value)}
                className={TEXT_BOX}
              />
            </div>
          ))}
          <div data-testid="profile-language" className="flex flex-col gap-2">
            <div className="flex items-center justify-between">
              <label htmlFor="profile-language-input" className={LABEL}>
                {t("settings.language")}
              </label>
              <PrivateToggle
                on={profile.hide_language}
                onClick={() => onProfileField("hide_language", !profile.hide_language)}
              />
            </div>
            {/* Drawn like the text boxes: the web view's own list appearance is a light system box. */}
            <div className="relative flex items-center">
              <select
                id="profile-language-input"
                value={LANGUAGES.includes(profile.language) ? profile.language : ""}
                onChange={(event) => onProfileField("language", event.target.value)}
                className={`${TEXT_BOX} cursor-pointer appearance-none pr-9`}
              >
                {/* Until a language is chosen the list shows none, so picking either one is a change. The empty
                    choice stays in the list afterwards: removing an option ahead of the chosen one shifts the
                    positions the web view compares to decide whether a later pick is a change. */}
                <option value="" hidden className="bg-[#111114]" />
                <option value="Japanese" className="bg-[#111114]">
                  Japanese
                </option>
                <option value="English" className="bg-[#111114]">
                  English
                </option>
              </select>
              <ChevronDownIcon className="pointer-events-none absolute right-3 h-4 w-4 text-gray-500" />
            </div>
          </div>
        </div>
      </div>

      <div className="flex flex-col gap-6 border-t border-white/5 pt-6">
        <div className="flex items-center justify-between gap-4">
          <div>
            <p className="text-xs font-bold text-gray-400">{t("settings.auto_approve")}</p>
            <p className="text-[10px] text-gray-500">{t("settings.auto_approve_desc")}</p>
          </div>
          <button
            type="button"
            role="switch"
            aria-checked={on}
            aria-label={t("settings.auto_approve")}
            onClick={onToggleAutoApprove}
            className={`relative h-[18px] w-9 shrink-0 rounded-full transition-colors ${on ? "bg-cyan-500" : "bg-white/10"}`}
          >
            <span
              className={`absolute top-0.5 h-3.5 w-3.5 rounded-full bg-white transition-all ${on ? "left-5" : "left-0.5"}`}
            />
          </button>
        </div>
        <div className="flex flex-col gap-2">
          <label htmlFor="search-endpoint-input" className={LABEL}>
            {t("settings.search_endpoint")}
          </label>
          <input
            id="search-endpoint-input"
            type="text"
            value={appConfig.search_endpoint_url}
            onChange={(event) => onEditText("search_endpoint_url", event.target.value)}
            onBlur={onSaveText}
            className={`${FRAME} border-white/5 bg-white/5 font-mono text-xs`}
          />
        </div>
      </div>
    </div>
  );
}

function EngineTab({ appConfig, ragStatus, onEditText, onSaveText, onSelectFolder, onSync }: Props) {
  const { t } = useTranslation();
  const folder = appConfig.knowledge_folder;
  return (
    <div className="flex flex-col gap-8">
      <div className="flex flex-col gap-3 rounded-2xl border border-cyan-500/10 bg-cyan-500/5 p-4">
        <h4 className="flex items-center gap-2 text-xs font-bold uppercase tracking-widest text-cyan-400">
          <CommandLineIcon className="h-4 w-4" />
          {t("chat.ollama_connection")}
        </h4>
        <label htmlFor="api-url-input" className={LABEL}>
          {t("settings.api_url")}
        </label>
        <input
          id="api-url-input"
          type="text"
          value={appConfig.ollama_base_url}
          onChange={(event) => onEditText("ollama_base_url", event.target.value)}
          onBlur={onSaveText}
          className={`${FRAME} border-white/5 bg-black/20 font-mono text-xs focus:border-cyan-500/30`}
        />
      </div>

      <div className="flex flex-col gap-3">
        <h4 className="flex items-center gap-2 text-xs font-bold uppercase text-gray-400">
          <FolderOpenIcon className="h-4 w-4" />
          {t("settings.knowledge_folder")}
        </h4>
        <div className="flex items-center gap-2">
          <div
            data-testid="knowledge-folder"
            className="min-w-0 flex-1 truncate rounded-xl border border-white/5 bg-white/5 px-3 py-2 font-mono text-[11px] text-gray-500"
          >
            {folder ? folder : t("settings.no_folder")}
          </div>
          <button
            type="button"
            onClick={onSelectFolder}
            className="shrink-0 rounded-xl border border-white/10 bg-white/5 px-4 py-2 text-xs font-bold text-white transition-colors hover:bg-white/10"
          >
            {t("common.select")}
          </button>
          {folder && (
            <button
              type="button"
              onClick={onSync}
              className="flex shrink-0 items-center gap-2 rounded-xl border border-cyan-500/30 bg-cyan-600/20 px-4 py-2 text-xs font-bold text-cyan-400 transition-colors hover:bg-cyan-600/30"
            >
              <ArrowPathIcon
                data-testid="sync-icon"
                className={`h-3.5 w-3.5 ${ragStatus.status === "indexing" ? "animate-spin" : ""}`}
              />
              {t("settings.sync")}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

function ToolCatalogue({ appConfig, onToggleTool }: Props) {
  const { t, i18n } = useTranslation();
  const enabled = new Set(appConfig.enabled_tools);
  return (
    <div className="flex flex-col gap-6">
      {CATEGORY_ORDER.map((category) => (
        <div key={category} className="flex flex-col gap-3">
          <h4 className="text-[10px] font-bold uppercase tracking-widest text-gray-500">{t(`categories.${category}`)}</h4>
          <div className="grid grid-cols-2 gap-2">
            {TOOL_CATEGORIES.filter((tool) => tool.category === category).map(({ name }) => {
              const on = enabled.has(name);
              const ToolIconView = TOOL_ICONS[toolIcon(name)];
              const descKey = `tools.${name}.desc`;
              return (
                <button
                  key={name}
                  type="button"
                  aria-pressed={on}
                  data-testid={`tool-${name}`}
                  onClick={() => onToggleTool(name)}
                  className={`flex items-center gap-3 rounded-xl border p-2 text-left transition-all ${
                    on
                      ? "border-cyan-500/20 bg-cyan-500/5 text-white shadow-[0_0_12px_rgba(6,182,212,0.08)]"
                      : "border-white/5 bg-white/[0.01] text-gray-500 grayscale hover:border-white/10 hover:grayscale-0"
                  }`}
                >
                  <span className={`shrink-0 rounded-lg p-1.5 ${on ? "bg-cyan-500/20 text-cyan-400" : "bg-white/5 text-gray-600"}`}>
                    <ToolIconView className="h-3.5 w-3.5" />
                  </span>
                  <span className="min-w-0">
                    <span className="block truncate text-[11px] font-bold">{name}</span>
                    {/* The two artifact entries have no description in either language. */}
                    <span className="block truncate text-[9px] text-gray-500">{i18n.exists(descKey) ? t(descKey) : ""}</span>
                  </span>
                </button>
              );
            })}
          </div>
        </div>
      ))}
    </div>
  );
}

function CustomToolsTab({ customTools, onAddTool, onEditTool }: Props) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-center justify-between gap-4">
        <p className="text-[10px] text-gray-500">{t("settings.custom_tools_desc")}</p>
        <button
          type="button"
          onClick={onAddTool}
          className="shrink-0 rounded-lg border border-cyan-500/30 bg-cyan-500/10 px-3 py-1.5 text-[10px] font-bold text-cyan-400 transition-colors hover:bg-cyan-500/20"
        >
          {t("settings.add_custom_tool")}
        </button>
      </div>
      <div className="grid grid-cols-2 gap-2">
        {customTools.map((tool, index) => {
          const mcp = tool.tool_type === "mcp";
          const TypeIcon = mcp ? CpuChipIcon : CommandLineIcon;
          return (
            <div
              key={`${tool.name}-${index}`}
              data-testid="custom-tool"
              className="group flex items-center gap-3 rounded-xl border border-white/5 bg-white/5 p-2.5"
            >
              <span
                className={`shrink-0 rounded-lg p-1.5 ${mcp ? "bg-purple-500/20 text-purple-400" : "bg-blue-500/20 text-blue-400"}`}
              >
                <TypeIcon data-testid={mcp ? "server-icon" : "script-icon"} className="h-4 w-4" />
              </span>
              <div className="min-w-0 flex-1">
                <p className="truncate text-[11px] font-bold text-gray-300">{tool.name}</p>
                <span
                  className={`inline-block rounded px-1 text-[8px] font-black uppercase ${
                    mcp ? "bg-purple-500/30 text-purple-300" : "bg-blue-500/30 text-blue-300"
                  }`}
                >
                  {tool.tool_type !== "" ? tool.tool_type : "script"}
                </span>
              </div>
              <button
                type="button"
                data-testid="edit-tool"
                onClick={() => onEditTool(tool)}
                className="shrink-0 rounded-lg p-1.5 text-gray-400 opacity-0 transition-opacity group-hover:opacity-100 hover:bg-white/10 hover:text-white"
              >
                <PencilIcon className="h-3 w-3" />
              </button>
            </div>
          );
        })}
      </div>
    </div>
  );
}
