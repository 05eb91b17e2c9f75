import { LightBulbIcon, XMarkIcon } from "@heroicons/react/24/outline";
import MarkdownContent from "./MarkdownContent";
import Overlay from "./Overlay";

interface Props {
  manualContent: string;
  onClose: () => void;
  onOpenLink: (url: string) => void;
}

// The user manual as the back end gave it (or the fallback text), above every other dialog but the tool editor.
export default function ManualDialog({ manualContent, onClose, onOpenLink }: Props) {
  return (
    <Overlay layer={400} className="bg-black/80 p-12">
      <div
        role="dialog"
        aria-label="User Manual"
        className="flex h-full w-full max-w-4xl flex-col overflow-hidden rounded-2xl border border-white/10 bg-[#111114] shadow-2xl"
      >
        <div className="flex items-center justify-between border-b border-white/5 p-6">
          <div className="flex items-center gap-3">
            <LightBulbIcon className="h-6 w-6 text-yellow-400" />
            <h2 className="text-xl font-bold text-white">User Manual</h2>
          </div>
          <button
            type="button"
            data-testid="close-manual"
            onClick={onClose}
            className="rounded-xl p-2 text-white transition-colors hover:bg-white/5"
          >
            <XMarkIcon className="h-6 w-6" />
          </button>
        </div>
        <div className="custom-scrollbar min-h-0 flex-1 overflow-y-auto bg-black/20 p-10">
          <MarkdownContent
            text={manualContent}
            className="mx-auto max-w-3xl [&_a]:text-cyan-400! [&_a]:no-underline! [&_a:hover]:underline!"
            onOpenLink={onOpenLink}
          />
        </div>
      </div>
    </Overlay>
  );
}
