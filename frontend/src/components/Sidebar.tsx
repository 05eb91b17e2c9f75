import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  ChatBubbleLeftRightIcon,
  Cog6ToothIcon,
  LightBulbIcon,
  PlusIcon,
  TrashIcon,
} from "@heroicons/react/24/outline";
import type { ChatHistorySummary, ResizeEdge } from "../types";
import ResizeHandle from "./ResizeHandle";

interface Props {
  open: boolean;
  width: number;
  chatHistories: ChatHistorySummary[];
  currentChatId: string | null;
  onNewChat: () => void;
  onOpenChat: (entry: ChatHistorySummary) => void;
  onDeleteChat: (id: string) => void;
  onOpenManual: () => void;
  onOpenSettings: () => void;
  onStartResize: (edge: ResizeEdge) => void;
}

// A long conversation list draws only the rows in view (and a few around them): the web view's style and layout
// work grows with every row drawn, and thousands of rows took seconds before the sidebar showed. Each row is then
// exactly ROW_HEIGHT high, ROW_GAP apart, and the space of the rows not drawn is kept as padding.
const WINDOWED_FROM = 200;
const ROW_HEIGHT = 42;
const ROW_GAP = 2;
const ROW_PITCH = ROW_HEIGHT + ROW_GAP;
const OVERSCAN = 10;

// The part of the list in view: its offset from the list's top and its height, in pixels.
interface ListView {
  top: number;
  height: number;
}

function useListView(scrollRef: React.RefObject<HTMLDivElement | null>, listRef: React.RefObject<HTMLDivElement | null>) {
  const [view, setView] = useState<ListView>({ top: 0, height: window.innerHeight });
  useEffect(() => {
    const scroll = scrollRef.current;
    const list = listRef.current;
    if (!scroll || !list) {
      return;
    }
    const measure = () => {
      const listTop = list.getBoundingClientRect().top - scroll.getBoundingClientRect().top;
      setView({ top: Math.max(0, -listTop), height: scroll.clientHeight || window.innerHeight });
    };
    measure();
    scroll.addEventListener("scroll", measure, { passive: true });
    window.addEventListener("resize", measure);
    return () => {
      scroll.removeEventListener("scroll", measure);
      window.removeEventListener("resize", measure);
    };
  }, [scrollRef, listRef]);
  return view;
}

// The left column: brand, New Chat, the stored conversations, and the manual and settings buttons.
export default function Sidebar(props: Props) {
  const { t } = useTranslation();
  const { open, width, chatHistories, currentChatId } = props;
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);
  const view = useListView(scrollRef, listRef);
  const windowed = chatHistories.length >= WINDOWED_FROM;
  let first = 0;
  let last = chatHistories.length;
  if (windowed) {
    first = Math.max(0, Math.floor(view.top / ROW_PITCH) - OVERSCAN);
    last = Math.min(chatHistories.length, Math.ceil((view.top + view.height) / ROW_PITCH) + OVERSCAN);
  }
  return (
    <aside
      data-testid="sidebar"
      style={{ width: open ? width : 0 }}
      className={`relative shrink-0 overflow-hidden border-white/5 bg-[#0d0d10] transition-[width] duration-300 ease-in-out ${open ? "border-r" : ""}`}
    >
      <div className="flex h-full flex-col p-4" style={{ width }}>
        <div className="mb-6 flex items-center gap-3">
          <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-linear-to-br from-cyan-500 to-blue-600 shadow-lg shadow-cyan-500/20">
            <div className="flex h-5 w-5 rotate-45 items-center justify-center rounded-sm border-2 border-white">
              <div className="h-2 w-2 rounded-full bg-white" />
            </div>
          </div>
          <h1 className="bg-linear-to-r from-white to-gray-400 bg-clip-text text-xl font-bold tracking-tight text-transparent">
            Kestrune
          </h1>
        </div>

        <div ref={scrollRef} className="custom-scrollbar flex min-h-0 flex-1 flex-col gap-6 overflow-y-auto">
          <button
            type="button"
            onClick={props.onNewChat}
            className="group flex w-full items-center justify-center gap-2 rounded-2xl border border-white/10 bg-white/5 py-3 text-gray-300 transition-all hover:border-white/20 hover:bg-white/10 hover:text-white active:scale-[0.98]"
          >
            <PlusIcon className="h-4 w-4 text-cyan-400 transition-transform group-hover:scale-110" />
            <span className="text-sm font-bold">{t("common.new_chat")}</span>
          </button>

          <div>
            <h3 className="mb-2 text-[10px] font-bold uppercase tracking-widest text-gray-600">{t("common.recent_chats")}</h3>
            <div
              ref={listRef}
              role="list"
              className="flex flex-col gap-0.5"
              style={
                windowed ? { paddingTop: first * ROW_PITCH, paddingBottom: (chatHistories.length - last) * ROW_PITCH } : undefined
              }
            >
              {chatHistories.slice(first, last).map((entry, index) => {
                const current = entry.id === currentChatId;
                return (
                  <div
                    key={entry.id}
                    role="listitem"
                    aria-setsize={chatHistories.length}
                    aria-posinset={first + index + 1}
                    className="group relative"
                    data-testid="chat-row"
                  >
                    <button
                      type="button"
                      onClick={() => props.onOpenChat(entry)}
                      aria-current={current ? "true" : undefined}
                      style={windowed ? { height: ROW_HEIGHT } : undefined}
                      className={`flex w-full items-center gap-2 rounded-lg border p-2.5 pr-8 text-left text-sm ${
                        current
                          ? "border-cyan-500/20 bg-cyan-500/10 text-cyan-400"
                          : "border-transparent text-gray-500 hover:bg-white/5 hover:text-gray-300"
                      }`}
                    >
                      <ChatBubbleLeftRightIcon className="h-4 w-4 shrink-0" />
                      <span className="truncate">{entry.title}</span>
                    </button>
                    <button
                      type="button"
                      data-testid="delete-chat"
                      onClick={(event) => {
                        event.stopPropagation();
                        props.onDeleteChat(entry.id);
                      }}
                      className="absolute right-2 top-1/2 -translate-y-1/2 text-gray-500 opacity-0 transition-opacity hover:text-red-400 group-hover:opacity-100"
                    >
                      <TrashIcon className="h-3.5 w-3.5" />
                    </button>
                  </div>
                );
              })}
            </div>
          </div>
        </div>

        <div className="flex flex-col gap-1 border-t border-white/5 pt-6">
          <button
            type="button"
            onClick={props.onOpenManual}
            className="group flex w-full items-center gap-3 rounded-xl p-3 text-sm font-medium text-gray-500 hover:bg-white/5 hover:text-cyan-400"
          >
            <LightBulbIcon className="h-5 w-5 group-hover:animate-pulse" />
            {t("common.manual")}
          </button>
          <button
            type="button"
            onClick={props.onOpenSettings}
            className="flex w-full items-center gap-3 rounded-xl p-3 text-sm font-medium text-gray-400 hover:bg-white/5 hover:text-white"
          >
            <Cog6ToothIcon className="h-5 w-5" />
            {t("common.settings")} & {t("common.profile")}
          </button>
        </div>
      </div>
      {open && <ResizeHandle edge="sidebar" onStart={props.onStartResize} />}
    </aside>
  );
}
