import {
  Cog6ToothIcon,
  DocumentArrowDownIcon,
  DocumentDuplicateIcon,
  TrashIcon,
  XMarkIcon,
} from "@heroicons/react/24/outline";
import type { Artifact } from "../types";
import MarkdownContent from "./MarkdownContent";

interface Props {
  artifacts: Artifact[];
  selectedArtifactId: string | null;
  onSelect: (id: string) => void;
  onClose: () => void;
  onRename: (id: string, title: string) => void;
  onDelete: (id: string) => void;
  onExport: (id: string, format: "markdown" | "word") => void;
  onOpenLink: (url: string) => void;
}

// The first 50 UTF-16 code units of the content, always followed by three dots.
function preview(content: string): string {
  return `${content.slice(0, 50)}...`;
}

// The artifacts of the conversation on view: heading, one row per artifact, and the viewer of the selected one
// with its two export buttons. Its width and resize handle are placed by the frame.
export default function ArtifactsPanel(props: Props) {
  const { artifacts, selectedArtifactId } = props;
  // Two entries may share an id (same title, other bodies): the viewer and the export use the first.
  const selected = selectedArtifactId === null ? undefined : artifacts.find((a) => a.id === selectedArtifactId);

  function rename(artifact: Artifact): void {
    const answer = window.prompt("Enter new title:", artifact.title);
    if (answer) {
      props.onRename(artifact.id, answer);
    }
  }

  function remove(artifact: Artifact): void {
    if (window.confirm("Delete this artifact?")) {
      props.onDelete(artifact.id);
    }
  }

  function exportAs(format: "markdown" | "word"): void {
    if (selected) {
      props.onExport(selected.id, format);
    }
  }

  const exportButton =
    "flex items-center gap-1.5 rounded-lg border border-white/20 bg-[#1a1a1e] px-3 py-1.5 text-[10px] font-bold uppercase tracking-wider text-gray-400 shadow-md transition-colors hover:bg-[#252529]";

  return (
    <div className="flex h-full flex-col">
      <div className="flex shrink-0 items-center justify-between border-b border-white/5 bg-black/20 p-4">
        <div className="flex items-center gap-2">
          <DocumentDuplicateIcon className="h-4 w-4 text-cyan-400" />
          <span className="text-xs font-bold uppercase tracking-widest text-gray-400">Artifacts</span>
        </div>
        <button type="button" data-testid="close-artifacts" onClick={props.onClose} className="text-white">
          <XMarkIcon className="h-5 w-5" />
        </button>
      </div>

      <div className="custom-scrollbar min-h-0 flex-1 overflow-y-auto" data-testid="artifact-list">
        {artifacts.map((artifact, index) => (
          <div
            key={`${artifact.id}-${index}`}
            data-testid="artifact-row"
            aria-selected={artifact.id === selectedArtifactId}
            onClick={() => props.onSelect(artifact.id)}
            className={`group cursor-pointer border-b border-white/5 p-3 ${
              artifact.id === selectedArtifactId ? "border-l-2 border-l-cyan-500 bg-cyan-500/5" : "hover:bg-white/5"
            }`}
          >
            <div className="flex items-center gap-2">
              <span className="min-w-0 flex-1 truncate pr-8 text-sm font-bold text-gray-200">{artifact.title}</span>
              <span className="shrink-0 font-mono text-[9px] text-gray-600">{artifact.timestamp}</span>
              <button
                type="button"
                data-testid="rename-artifact"
                onClick={(event) => {
                  event.stopPropagation();
                  rename(artifact);
                }}
                className="shrink-0 text-gray-500 opacity-0 transition-opacity group-hover:opacity-100 hover:text-cyan-400"
              >
                <Cog6ToothIcon className="h-3 w-3" />
              </button>
              <button
                type="button"
                data-testid="delete-artifact"
                onClick={(event) => {
                  event.stopPropagation();
                  remove(artifact);
                }}
                className="shrink-0 text-gray-500 opacity-0 transition-opacity group-hover:opacity-100 hover:text-red-400"
              >
                <TrashIcon className="h-3 w-3" />
              </button>
            </div>
            <p className="mt-1 truncate text-[10px] text-gray-500">{preview(artifact.content)}</p>
          </div>
        ))}
      </div>

      {selectedArtifactId !== null && (
        <div
          data-testid="artifact-viewer"
          className="custom-scrollbar h-2/3 shrink-0 overflow-y-auto border-t border-white/5 bg-black/40 p-6"
        >
          <div className="sticky top-0 z-10 mb-4 flex justify-end gap-2">
            <button
              type="button"
              onClick={() => exportAs("markdown")}
              className={`${exportButton} hover:border-cyan-500/50 hover:text-cyan-400`}
            >
              <DocumentDuplicateIcon className="h-3.5 w-3.5" />
              MD
            </button>
            <button
              type="button"
              onClick={() => exportAs("word")}
              className={`${exportButton} hover:border-blue-500/50 hover:text-blue-400`}
            >
              <DocumentArrowDownIcon className="h-3.5 w-3.5" />
              DOCX
            </button>
          </div>
          {selected && (
            <MarkdownContent text={selected.content} className="text-sm" onOpenLink={props.onOpenLink} />
          )}
        </div>
      )}
    </div>
  );
}
