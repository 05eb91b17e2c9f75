import { useTranslation } from "react-i18next";
import { Bars3Icon, ChevronLeftIcon, CommandLineIcon, DocumentDuplicateIcon } from "@heroicons/react/24/outline";
import ModelPicker from "./ModelPicker";

interface Props {
  sidebarOpen: boolean;
  engineOnline: boolean;
  modelNames: string[];
  selectedModel: string;
  hasArtifacts: boolean;
  artifactsOpen: boolean;
  onToggleSidebar: () => void;
  onSelectModel: (name: string) => void;
  onOpenLogs: () => void;
  onToggleArtifacts: () => void;
}

export default function HeaderBar(props: Props) {
  const { t } = useTranslation();
  const SidebarIcon = props.sidebarOpen ? ChevronLeftIcon : Bars3Icon;
  return (
    <header className="flex h-16 shrink-0 items-center justify-between border-b border-white/5 bg-black/40 px-8 backdrop-blur-xl">
      <div className="flex items-center gap-4">
        <button
          type="button"
          data-testid="toggle-sidebar"
          onClick={props.onToggleSidebar}
          className="text-gray-400 hover:text-white"
        >
          <SidebarIcon className="h-5 w-5" />
        </button>
        <div className="h-4 w-px bg-white/10" />
        <div className="flex items-center gap-2">
          <span
            data-testid="engine-dot"
            className={`h-2 w-2 rounded-full ${props.engineOnline ? "animate-pulse bg-green-500" : "bg-red-500"}`}
          />
          <span className="text-sm font-medium text-gray-400">
            {props.engineOnline ? t("common.engine_online") : t("common.engine_offline")}
          </span>
        </div>
        <div className="h-4 w-px bg-white/10" />
        <ModelPicker modelNames={props.modelNames} selectedModel={props.selectedModel} onChange={props.onSelectModel} />
      </div>
      <div className="flex items-center gap-3">
        <button type="button" title="View MCP Logs" onClick={props.onOpenLogs} className="text-gray-400 hover:text-cyan-400">
          <CommandLineIcon className="h-5 w-5" />
        </button>
        {props.hasArtifacts && (
          <button
            type="button"
            title="Toggle Artifacts"
            onClick={props.onToggleArtifacts}
            className={props.artifactsOpen ? "text-cyan-400" : "text-gray-400 hover:text-cyan-400"}
          >
            <DocumentDuplicateIcon className="h-5 w-5" />
          </button>
        )}
      </div>
    </header>
  );
}
