import { useTranslation } from "react-i18next";
import type { AppConfig, CustomToolDefinition, RagStatus, SettingsTab } from "../types";
import Overlay from "./Overlay";

interface Props {
  appConfig: AppConfig;
  ragStatus: RagStatus;
  customTools: CustomToolDefinition[];
  settingsTab: SettingsTab;
  onTabChange: (tab: SettingsTab) => void;
  onClose: () => void;
}

// Interim settings dialog: heading and close button. The full dialog (four tabs editing the settings) replaces
// this file; its handlers are added to App next to the state they change.
export default function SettingsDialog({ onClose }: Props) {
  const { t } = useTranslation();
  return (
    <Overlay layer={300} className="bg-black/80 p-6">
      <div className="flex h-[600px] w-full max-w-4xl flex-col rounded-3xl border border-white/10 bg-[#111114] p-4">
        <h2 className="text-xs font-bold uppercase tracking-widest text-gray-600">{t("common.settings")}</h2>
        <div className="flex-1" />
        <button type="button" onClick={onClose} className="self-end rounded-xl bg-white/5 px-4 py-2 text-sm font-bold">
          {t("common.close")}
        </button>
      </div>
    </Overlay>
  );
}
