import type { ResizeEdge } from "../types";

interface Props {
  edge: ResizeEdge;
  onStart: (edge: ResizeEdge) => void;
}

// A 4-pixel strip on the inner edge of a side column; dragging it changes the column's width.
export default function ResizeHandle({ edge, onStart }: Props) {
  return (
    <div
      data-testid={`resize-${edge}`}
      onMouseDown={(event) => {
        event.preventDefault();
        onStart(edge);
      }}
      className={`absolute top-0 z-10 h-full w-1 cursor-col-resize bg-transparent transition-colors duration-150 hover:bg-cyan-500/50 ${
        edge === "sidebar" ? "right-0" : "left-0"
      }`}
    />
  );
}
