import { useTranslation } from "react-i18next";
import { ArrowPathIcon, ArrowTopRightOnSquareIcon, BoltIcon } from "@heroicons/react/24/outline";

interface Props {
  // Runs the start-up loader again (settings, engine check, conversations, models).
  onRetry: () => void;
}

// Where the model server comes from. The link has no click handler of the page: the shell's link handling
// opens a new-window link to a secure web address in the system's browser.
const MODEL_SERVER_SITE = "https://ollama.com";

const STEP = "flex flex-col items-start gap-3 rounded-2xl border border-white/5 bg-white/5 p-5 text-left transition-colors hover:border-white/10";

// The set-up guide shown in the empty chat while the model server cannot be reached.
export default function OnboardingGuide({ onRetry }: Props) {
  const { t } = useTranslation();
  return (
    <div
      data-testid="onboarding-guide"
      className="w-full rounded-3xl border border-white/10 bg-white/[0.03] p-8 shadow-2xl"
    >
      <div className="mb-8 flex items-center gap-3">
        <div className="rounded-2xl bg-red-500/20 p-3">
          <BoltIcon className="h-6 w-6 text-red-400" />
        </div>
        <div>
          <h2 className="text-2xl font-bold tracking-tight text-white">{t("onboarding.welcome")}</h2>
          <p className="mt-1 text-sm text-gray-500">{t("onboarding.guide_desc")}</p>
        </div>
      </div>

      <div className="grid grid-cols-1 gap-6 md:grid-cols-3">
        <div className={STEP}>
          <span className="flex h-8 w-8 items-center justify-center rounded-lg bg-cyan-500/20 font-bold text-cyan-400">1</span>
          <h3 className="text-sm font-bold text-white">{t("onboarding.step1_title")}</h3>
          <p className="text-[11px] leading-relaxed text-gray-500">{t("onboarding.step1_desc")}</p>
          <a
            href={MODEL_SERVER_SITE}
            target="_blank"
            rel="noreferrer"
            className="flex items-center gap-1.5 pt-2 text-[10px] font-bold text-cyan-400 hover:text-cyan-300"
          >
            {t("onboarding.install_link")}
            <ArrowTopRightOnSquareIcon className="h-3 w-3" />
          </a>
        </div>

        <div className={STEP}>
          <span className="flex h-8 w-8 items-center justify-center rounded-lg bg-purple-500/20 font-bold text-purple-400">2</span>
          <h3 className="text-sm font-bold text-white">{t("onboarding.step2_title")}</h3>
          <p className="text-[11px] leading-relaxed text-gray-500">{t("onboarding.step2_desc")}</p>
          <div className="mt-2 w-full rounded-lg border border-white/5 bg-black/40 p-2 font-mono text-[9px] text-purple-300">
            <div>ollama pull gemma4:e2b</div>
            <div>ollama pull nomic-embed-text:latest</div>
          </div>
        </div>

        <div className={STEP}>
          <span className="flex h-8 w-8 items-center justify-center rounded-lg bg-green-500/20 font-bold text-green-400">3</span>
          <h3 className="text-sm font-bold text-white">{t("onboarding.step3_title")}</h3>
          <p className="text-[11px] leading-relaxed text-gray-500">{t("onboarding.step3_desc")}</p>
          <button
            type="button"
            onClick={onRetry}
            className="mt-2 flex w-full items-center justify-center gap-2 rounded-xl bg-green-600 py-2 text-[10px] font-bold text-white shadow-lg shadow-green-900/20 transition-colors hover:bg-green-500"
          >
            <ArrowPathIcon className="h-3 w-3" />
            {t("onboarding.refresh")}
          </button>
        </div>
      </div>
    </div>
  );
}
