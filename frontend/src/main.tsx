import { createRoot } from "react-dom/client";
import App from "./App";
import { createInterfaceI18n } from "./i18n";
import "./index.css";

// The texts and the language come first, so the first frame is already in the remembered language.
createInterfaceI18n();

// No StrictMode: its doubled effects would subscribe to the back end's events twice.
createRoot(document.getElementById("root")!).render(<App />);
