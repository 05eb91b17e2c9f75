import { useEffect, useState } from "react";
import type { ResizeEdge } from "../types";

const SIDEBAR_MIN = 200;
const SIDEBAR_MAX = 450;
const ARTIFACTS_MIN = 300;
const ARTIFACTS_MAX = 800;

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, Math.round(value)));
}

// The window's frame: which side panels are open, their widths, and the dragging of their edges. Nothing of it
// is stored; every start shows the sidebar 240 px wide and the artifacts panel (when opened) 384 px wide.
export function useLayout() {
  const [sidebarWidth, setSidebarWidth] = useState(240);
  const [artifactsWidth, setArtifactsWidth] = useState(384);
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [artifactsOpen, setArtifactsOpen] = useState(false);
  const [resizing, setResizing] = useState<ResizeEdge | null>(null);

  useEffect(() => {
    if (resizing === null) {
      return;
    }
    const onMove = (event: MouseEvent) => {
      if (resizing === "sidebar") {
        setSidebarWidth(clamp(event.clientX, SIDEBAR_MIN, SIDEBAR_MAX));
      } else {
        setArtifactsWidth(clamp(window.innerWidth - event.clientX, ARTIFACTS_MIN, ARTIFACTS_MAX));
      }
    };
    const onUp = () => setResizing(null);
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
    return () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
  }, [resizing]);

  return {
    sidebarWidth,
    artifactsWidth,
    sidebarOpen,
    artifactsOpen,
    setArtifactsOpen,
    resizing,
    startResize: (edge: ResizeEdge) => setResizing(edge),
    toggleSidebar: () => setSidebarOpen((open) => !open),
    toggleArtifacts: () => setArtifactsOpen((open) => !open),
  };
}
