import { act, render } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import App from "../App";
import { createInterfaceI18n } from "../i18n";
import { installFakeBackend } from "./fakeBackend";

export const PLACEHOLDER = "Ask for research, analysis, or document creation...";

// Lets every pending answer of the fake back end arrive (its answers settle within one macrotask).
export async function settle(): Promise<void> {
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

// Starts the page in English over a fake back end and waits for the start-up to finish.
export async function startApp(overrides: Parameters<typeof installFakeBackend>[0] = {}) {
  localStorage.clear();
  const i18n = createInterfaceI18n();
  const backend = installFakeBackend(overrides);
  const user = userEvent.setup();
  const view = render(<App />);
  await settle();
  return { backend, user, i18n, ...view };
}
