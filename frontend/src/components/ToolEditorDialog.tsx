import { useState } from "react";
import { useTranslation } from "react-i18next";
import { CommandLineIcon, XMarkIcon } from "@heroicons/react/24/outline";
import {
  formatArgs,
  formatEnv,
  formatSchema,
  parseArgs,
  parseEnv,
  parseSchema,
  withMcpConfig,
  withName,
} from "../lib/toolEditor";
import type { ToolEditorState } from "../types";
import Overlay from "./Overlay";

interface Props {
  toolEditor: ToolEditorState;
  onChange: (next: ToolEditorState) => void;
  onClose: () => void;
  onSave: () => void;
}

const LABEL = "mb-1.5 block text-[10px] font-bold uppercase tracking-wider text-gray-500";
const FRAME =
  "w-full rounded-xl border border-white/10 bg-white/5 px-4 py-2 outline-none transition-colors focus:border-cyan-500/50";
const BOX = `${FRAME} text-sm text-white`;
const AREA = `${FRAME} resize-none font-mono text-[11px]`;

// One custom tool under edit: an external tool server (command, arguments, environment) or a script tool
// (runtime, input schema, source). Nothing reaches the back end before Save.
export default function ToolEditorDialog({ toolEditor, onChange, onClose, onSave }: Props) {
  const { t } = useTranslation();
  const { def } = toolEditor;
  // What the user typed in the environment and schema boxes. Only what reads as pairs or as JSON goes into the
  // definition, but the box keeps the unfinished text (a line ending at "=", a brace not yet closed) on screen.
  const [envDraft, setEnvDraft] = useState(() => formatEnv(def.mcp_config?.env));
  const [schemaDraft, setSchemaDraft] = useState(() => formatSchema(def.input_schema));

  const update = (next: Partial<ToolEditorState["def"]>) => onChange({ ...toolEditor, def: { ...def, ...next } });

  function changeEnv(text: string): void {
    setEnvDraft(text);
    onChange({ ...toolEditor, def: withMcpConfig(def, { env: parseEnv(text) }) });
  }

  function changeSchema(text: string): void {
    setSchemaDraft(text);
    const parsed = parseSchema(text);
    if (parsed) {
      update({ input_schema: parsed.value });
    }
  }

  const typeButton = (value: "mcp" | "script", label: string) => (
    <button
      type="button"
      aria-pressed={def.tool_type === value}
      onClick={() => update({ tool_type: value })}
      className={`flex-1 rounded-lg py-2 text-[10px] font-bold transition-colors ${
        def.tool_type === value
          ? "bg-cyan-500/10 text-cyan-400 shadow-[0_0_10px_rgba(6,182,212,0.1)]"
          : "text-gray-500 hover:text-gray-300"
      }`}
    >
      {label}
    </button>
  );

  return (
    <Overlay layer={400} className="bg-black/60 p-4">
      <div
        role="dialog"
        aria-label={def.name !== "" ? t("settings.edit_tool") : t("settings.add_custom_tool")}
        className="flex max-h-[90vh] w-full max-w-2xl flex-col overflow-hidden rounded-2xl border border-white/10 bg-[#1a1a1a] shadow-2xl"
      >
        <header className="flex items-center justify-between border-b border-white/5 p-6">
          <h2 className="flex items-center gap-3 text-lg font-bold text-white">
            <CommandLineIcon className="h-5 w-5 text-cyan-400" />
            {def.name !== "" ? t("settings.edit_tool") : t("settings.add_custom_tool")}
          </h2>
          <button
            type="button"
            data-testid="close-tool-editor"
            onClick={onClose}
            className="rounded-lg p-1 text-gray-400 transition-colors hover:bg-white/5 hover:text-white"
          >
            <XMarkIcon className="h-5 w-5" />
          </button>
        </header>

        <div className="custom-scrollbar flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto p-6">
          <div>
            <span className={LABEL}>{t("settings.tool_type")}</span>
            <div className="flex gap-1 rounded-xl border border-white/5 bg-black/40 p-1">
              {typeButton("mcp", t("settings.type_mcp"))}
              {typeButton("script", t("settings.type_script"))}
            </div>
          </div>

          <div className="grid grid-cols-2 gap-4">
            <div>
              <label htmlFor="tool-name" className={LABEL}>
                {t("settings.tool_name")}
              </label>
              <input
                id="tool-name"
                type="text"
                value={def.name}
                placeholder="my_tool"
                onChange={(event) => onChange(withName(toolEditor, event.target.value))}
                className={BOX}
              />
            </div>
            <div>
              <label htmlFor="tool-description" className={LABEL}>
                {t("settings.tool_desc")}
              </label>
              <input
                id="tool-description"
                type="text"
                value={def.description}
                onChange={(event) => update({ description: event.target.value })}
                className={BOX}
              />
            </div>
          </div>

          {def.tool_type === "mcp" ? (
            <>
              <div>
                <label htmlFor="tool-command" className={LABEL}>
                  {t("settings.mcp_command")}
                </label>
                <input
                  id="tool-command"
                  type="text"
                  value={def.mcp_config?.command ?? ""}
                  placeholder="npx"
                  onChange={(event) => onChange({ ...toolEditor, def: withMcpConfig(def, { command: event.target.value }) })}
                  className={BOX}
                />
              </div>
              <div>
                <label htmlFor="tool-args" className={LABEL}>
                  {t("settings.mcp_args")}
                </label>
                <input
                  id="tool-args"
                  type="text"
                  value={formatArgs(def.mcp_config?.args)}
                  placeholder="-y @modelcontextprotocol/server-filesystem"
                  onChange={(event) =>
                    onChange({ ...toolEditor, def: withMcpConfig(def, { args: parseArgs(event.target.value) }) })
                  }
                  className={BOX}
                />
              </div>
              <div>
                <label htmlFor="tool-env" className={LABEL}>
                  {t("settings.mcp_env")}
                </label>
                <textarea
                  id="tool-env"
                  rows={3}
                  value={envDraft}
                  placeholder="API_KEY=your_key_here"
                  onChange={(event) => changeEnv(event.target.value)}
                  className={`${AREA} text-gray-300`}
                />
              </div>
            </>
          ) : (
            <>
              <div>
                <label htmlFor="tool-runtime" className={LABEL}>
                  {t("settings.tool_runtime")}
                </label>
                <select
                  id="tool-runtime"
                  value={def.runtime ?? "node"}
                  onChange={(event) => update({ runtime: event.target.value })}
                  className={`${BOX} appearance-none`}
                >
                  <option value="node" className="bg-[#111114]">
                    Node.js
                  </option>
                  <option value="python" className="bg-[#111114]">
                    Python
                  </option>
                </select>
              </div>
              <div>
                <label htmlFor="tool-schema" className={LABEL}>
                  {t("settings.tool_schema")}
                </label>
                <textarea
                  id="tool-schema"
                  rows={4}
                  value={schemaDraft}
                  onChange={(event) => changeSchema(event.target.value)}
                  className={`${AREA} text-cyan-400`}
                />
              </div>
              <div className="flex min-h-[200px] flex-col">
                <label htmlFor="tool-code" className={LABEL}>
                  {t("settings.tool_code")}
                </label>
                <textarea
                  id="tool-code"
                  value={toolEditor.script}
                  onChange={(event) => onChange({ ...toolEditor, script: event.target.value })}
                  className="w-full flex-1 resize-none overflow-auto rounded-xl border border-white/10 bg-black/40 px-4 py-3 font-mono text-[11px] text-gray-300 outline-none transition-colors focus:border-cyan-500/50"
                />
              </div>
            </>
          )}
        </div>

        <footer className="flex items-center justify-end gap-3 border-t border-white/5 bg-[#151515] p-6">
          <button
            type="button"
            onClick={onClose}
            className="text-sm font-medium text-gray-400 transition-colors hover:text-white"
          >
            {t("common.cancel")}
          </button>
          <button
            type="button"
            onClick={onSave}
            className="rounded-xl bg-cyan-500 px-6 py-2 text-sm font-bold text-black shadow-lg shadow-cyan-500/20 transition-colors hover:bg-cyan-400"
          >
            {t("common.save")}
          </button>
        </footer>
      </div>
    </Overlay>
  );
}
