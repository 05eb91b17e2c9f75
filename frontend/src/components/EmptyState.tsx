import { useTranslation } from "react-i18next";

interface Props {
  // Puts a suggestion into the input box without sending it.
  onPickPrompt: (text: string) => void;
  onOpenSettings: () => void;
}

// Interim welcome view: the title only. The full view (icon tile, description, three suggestion cards) replaces
// this file and uses the two handlers above.
export default function EmptyState(_props: Props) {
  const { t } = useTranslation();
  return <h2 className="text-4xl font-extrabold tracking-tight text-white">{t("empty_state.title")}</h2>;
}
