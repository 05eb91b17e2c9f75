import type { ComponentType, SVGProps } from "react";
import { useTranslation } from "react-i18next";
import { Cog6ToothIcon, FolderIcon, GlobeAltIcon, SparklesIcon } from "@heroicons/react/24/outline";

interface Props {
  // Puts a suggestion into the input box without sending it.
  onPickPrompt: (text: string) => void;
  onOpenSettings: () => void;
}

interface Card {
  key: string;
  icon: ComponentType<SVGProps<SVGSVGElement>>;
  // Full class names, so the style builder finds them.
  hover: string;
  iconHover: string;
  opensSettings: boolean;
}

const CARDS: Card[] = [
  {
    key: "empty_state.action_web",
    icon: GlobeAltIcon,
    hover: "hover:border-cyan-500/30 hover:bg-cyan-500/5",
    iconHover: "group-hover:text-cyan-400",
    opensSettings: false,
  },
  {
    key: "empty_state.action_rag",
    icon: FolderIcon,
    hover: "hover:border-purple-500/30 hover:bg-purple-500/5",
    iconHover: "group-hover:text-purple-400",
    opensSettings: false,
  },
  {
    key: "empty_state.action_setup",
    icon: Cog6ToothIcon,
    hover: "hover:border-yellow-500/30 hover:bg-yellow-500/5",
    iconHover: "group-hover:text-yellow-400",
    opensSettings: true,
  },
];

// The welcome view of an empty chat while the model server answers: a title and three suggestions.
export default function EmptyState({ onPickPrompt, onOpenSettings }: Props) {
  const { t } = useTranslation();
  return (
    <div data-testid="empty-state" className="flex w-full flex-col items-center text-center">
      <div className="mb-8 flex h-24 w-24 rotate-3 items-center justify-center rounded-[32px] bg-linear-to-br from-cyan-500 to-blue-600 shadow-2xl shadow-cyan-500/20">
        <SparklesIcon className="h-12 w-12 text-white" />
      </div>
      <h2 className="mb-4 text-4xl font-extrabold tracking-tight text-white">{t("empty_state.title")}</h2>
      <p className="mb-10 max-w-md leading-relaxed text-gray-500">{t("chat.welcome_desc")}</p>
      <div className="grid w-full max-w-3xl grid-cols-1 gap-4 md:grid-cols-3">
        {CARDS.map((card) => (
          <button
            key={card.key}
            type="button"
            onClick={() => (card.opensSettings ? onOpenSettings() : onPickPrompt(t(card.key)))}
            className={`group flex flex-col items-start gap-3 rounded-2xl border border-white/5 bg-white/[0.03] p-6 text-left transition-colors ${card.hover}`}
          >
            <card.icon className={`h-6 w-6 text-gray-500 transition-colors ${card.iconHover}`} />
            <span className="text-sm font-semibold text-gray-300 transition-colors group-hover:text-white">{t(card.key)}</span>
          </button>
        ))}
      </div>
    </div>
  );
}
