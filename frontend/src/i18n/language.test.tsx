import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import { setTransport } from "../bridge";
import { deferred, defaultConfig, installFakeBackend } from "../test/fakeBackend";
import App from "../App";
import { LANGUAGE_CACHE_KEY, applyProfileLanguage, createInterfaceI18n } from ".";

function preferLanguages(languages: string[]) {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
  vi.spyOn(navigator, "language", "get").mockReturnValue(languages[0] ?? "");
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

describe("language at start", () => {
  it.each([
    // cache, preferred languages, the language shown, what "New Chat" reads
    [null, ["ja-JP", "en-US"], "ja-JP", "新規チャット"],
    [null, ["en-GB"], "en-GB", "New Chat"],
    [null, ["fr-FR", "ja-JP"], "fr-FR", "New Chat"],
    [null, ["de"], "de", "New Chat"],
    ["ja", ["en-US"], "ja", "新規チャット"],
    ["en", ["ja-JP"], "en", "New Chat"],
  ])("cache %s, preferred %j: %s", (cached, preferred, language, newChat) => {
    if (cached) {
      localStorage.setItem(LANGUAGE_CACHE_KEY, cached);
    }
    preferLanguages(preferred);
    const i18n = createInterfaceI18n();
    expect(i18n.language).toBe(language);
    expect(i18n.t("common.new_chat")).toBe(newChat);
    // Fixed texts stay out of the lookup: a key nobody holds shows as itself.
    expect(i18n.t("chat.no_such_text")).toBe("chat.no_such_text");
    expect(localStorage.getItem(LANGUAGE_CACHE_KEY)).toBe(language);
  });

  it("passes over local storage that throws on reading and writing", () => {
    preferLanguages(["ja-JP"]);
    const refuse = () => {
      throw new Error("storage disabled");
    };
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(refuse);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(refuse);
    const i18n = createInterfaceI18n();
    expect(i18n.t("common.settings")).toBe("設定");
    applyProfileLanguage(i18n, "English");
    expect(i18n.t("common.settings")).toBe("Settings");
  });
});

describe("profile language", () => {
  it.each([
    ["Japanese", "ja"],
    ["English", "en"],
    ["", "en-US"],
    ["japanese", "en-US"],
    ["ENGLISH", "en-US"],
    ["French", "en-US"],
  ])("%j leaves the interface in %s", (profile, language) => {
    preferLanguages(["en-US"]);
    const i18n = createInterfaceI18n();
    applyProfileLanguage(i18n, profile);
    expect(i18n.language).toBe(language);
    expect(localStorage.getItem(LANGUAGE_CACHE_KEY)).toBe(language);
  });

  it("takes over from the cache as soon as the settings arrive, before any other command", async () => {
    localStorage.setItem(LANGUAGE_CACHE_KEY, "ja");
    preferLanguages(["ja-JP"]);
    const i18n = createInterfaceI18n();
    const config = deferred<unknown>();
    let languageAtEngineCheck = "";
    installFakeBackend({
      get_config: () => config.promise,
      check_ollama: () => {
        languageAtEngineCheck = i18n.language;
        return true;
      },
    });
    render(<App />);
    // First frame: the remembered language.
    expect(screen.getByText("新規チャット")).toBeInTheDocument();
    config.resolve(defaultConfig({ user_profile: { ...defaultConfig().user_profile, language: "English" } }));
    expect(await screen.findByText("New Chat")).toBeInTheDocument();
    expect(languageAtEngineCheck).toBe("en");
    // The next start begins in English.
    expect(localStorage.getItem(LANGUAGE_CACHE_KEY)).toBe("en");
  });
});
