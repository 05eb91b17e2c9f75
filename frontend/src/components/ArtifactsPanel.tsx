import { XMarkIcon } from "@heroicons/react/24/outline";
import type { Artifact } from "../types";

interface Props {
  artifacts: Artifact[];
  selectedArtifactId: string | null;
  onSelect: (id: string) => void;
  onClose: () => void;
}

// Interim artifacts panel: heading, close button and the titles. The full panel (rows with rename and delete,
// viewer, export) replaces this file; its width and resize handle are placed by the frame.
export default function ArtifactsPanel({ artifacts, selectedArtifactId, onSelect, onClose }: Props) {
  return (
    <div className="flex h-full flex-col">
      <div className="flex items-center justify-between border-b border-white/5 bg-black/20 p-4">
        <span className="text-xs font-bold uppercase tracking-widest text-gray-400">Artifacts</span>
        <button type="button" onClick={onClose} className="text-white">
          <XMarkIcon className="h-5 w-5" />
        </button>
      </div>
      <div className="custom-scrollbar flex-1 overflow-y-auto">
        {artifacts.map((artifact, index) => (
          <button
            type="button"
            key={`${artifact.id}-${index}`}
            onClick={() => onSelect(artifact.id)}
            className={`block w-full truncate border-b border-white/5 p-3 text-left text-sm font-bold text-gray-200 ${
              artifact.id === selectedArtifactId ? "border-l-2 border-l-cyan-500 bg-cyan-500/5" : "hover:bg-white/5"
            }`}
          >
            {artifact.title}
          </button>
        ))}
      </div>
    </div>
  );
}
