import type { ReactNode } from "react";

interface Props {
  // 300 for the log and settings dialogs, 400 for the manual and the tool editor, which lie above them.
  layer: 300 | 400;
  // Shade and margin differ per dialog.
  className?: string;
  children: ReactNode;
}

// A modal layer over the whole window. Clicking it or pressing keys closes nothing: only the dialogs' own close
// buttons do.
export default function Overlay({ layer, className = "bg-black/80 p-12", children }: Props) {
  return (
    <div
      className={`fixed inset-0 flex items-center justify-center backdrop-blur-sm ${layer === 300 ? "z-[300]" : "z-[400]"} ${className}`}
    >
      {children}
    </div>
  );
}
