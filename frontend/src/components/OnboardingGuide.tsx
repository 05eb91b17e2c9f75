import { useTranslation } from "react-i18next";

interface Props {
  // Runs the start-up loader again (settings, engine check, conversations, models).
  onRetry: () => void;
}

// Interim set-up guide: the heading and the retry button. The full guide (three steps) replaces this file.
export default function OnboardingGuide({ onRetry }: Props) {
  const { t } = useTranslation();
  return (
    <div className="w-full rounded-3xl border border-white/10 bg-white/[0.03] p-8">
      <h2 className="text-2xl font-bold tracking-tight text-white">{t("onboarding.welcome")}</h2>
      <p className="mt-1 text-sm text-gray-500">{t("onboarding.guide_desc")}</p>
      <button
        type="button"
        onClick={onRetry}
        className="mt-8 rounded-xl bg-green-600 px-4 py-2 text-[10px] font-bold text-white hover:bg-green-500"
      >
        {t("onboarding.refresh")}
      </button>
    </div>
  );
}
