import { useTranslation } from "react-i18next";
import type { ToolEditorState } from "../types";
import Overlay from "./Overlay";

interface Props {
  toolEditor: ToolEditorState;
  onChange: (next: ToolEditorState) => void;
  onClose: () => void;
}

// Interim tool editor: title and cancel. The full editor (fields, save) replaces this file.
export default function ToolEditorDialog({ toolEditor, onClose }: Props) {
  const { t } = useTranslation();
  return (
    <Overlay layer={400} className="bg-black/60 p-4">
      <div className="w-full max-w-2xl rounded-2xl border border-white/10 bg-[#1a1a1a] p-6">
        <h2 className="text-lg font-bold text-white">
          {toolEditor.def.name !== "" ? t("settings.edit_tool") : t("settings.add_custom_tool")}
        </h2>
        <button type="button" onClick={onClose} className="mt-6 text-sm font-medium text-gray-400 hover:text-white">
          {t("common.cancel")}
        </button>
      </div>
    </Overlay>
  );
}
