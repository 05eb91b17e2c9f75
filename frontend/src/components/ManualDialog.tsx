import { XMarkIcon } from "@heroicons/react/24/outline";
import MarkdownContent from "./MarkdownContent";
import Overlay from "./Overlay";

interface Props {
  manualContent: string;
  onClose: () => void;
  onOpenLink: (url: string) => void;
}

// Interim manual dialog: title, close button and the Markdown text. The full dialog replaces this file.
export default function ManualDialog({ manualContent, onClose, onOpenLink }: Props) {
  return (
    <Overlay layer={400}>
      <div className="flex h-full w-full max-w-4xl flex-col rounded-2xl border border-white/10 bg-[#111114]">
        <div className="flex items-center justify-between border-b border-white/5 p-6">
          <h2 className="text-xl font-bold text-white">User Manual</h2>
          <button type="button" onClick={onClose} className="rounded-xl p-2 hover:bg-white/5">
            <XMarkIcon className="h-6 w-6" />
          </button>
        </div>
        <div className="custom-scrollbar flex-1 overflow-y-auto bg-black/20 p-10">
          <MarkdownContent text={manualContent} className="mx-auto max-w-3xl" onOpenLink={onOpenLink} />
        </div>
      </div>
    </Overlay>
  );
}
