import { createRoot } from "react-dom/client";
import App from "./App";
import "./index.css";

// No StrictMode: its doubled effects would subscribe to the back end's events twice.
createRoot(document.getElementById("root")!).render(<App />);
