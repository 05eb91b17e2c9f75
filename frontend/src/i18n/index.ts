import i18next, { type i18n } from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import { en } from "./en";
import { ja } from "./ja";

// Local storage entry that remembers the last interface language, so the next start shows it from the first
// frame, before the settings have been read.
export const LANGUAGE_CACHE_KEY = "kestrune.language";

export const DICTIONARIES = {
  en: { translation: en },
  ja: { translation: ja },
} as const;

function storageDetector(name: string, storage: () => Storage) {
  return {
    name,
    lookup(): string | undefined {
      try {
        return storage().getItem(LANGUAGE_CACHE_KEY) ?? undefined;
      } catch {
        return undefined;
      }
    },
    cacheUserLanguage(language: string): void {
      try {
        storage().setItem(LANGUAGE_CACHE_KEY, language);
      } catch {
        // Not remembered; the next start detects again.
      }
    },
  };
}

// Sets up the text lookup before the first render: the language is the cached one, else the web view's first
// preferred language; texts missing in a language (any language other than English and Japanese included) come
// from English. The instance becomes the one the components' useTranslation reads.
export function createInterfaceI18n(): i18n {
  const detector = new LanguageDetector();
  // Our own storage lookups: storage that throws on reading or writing (disabled, full) is passed over instead
  // of failing the start.
  detector.addDetector(storageDetector("languageCache", () => window.localStorage));
  detector.addDetector(storageDetector("sessionLanguage", () => window.sessionStorage));
  const instance = i18next.createInstance();
  void instance
    .use(detector)
    .use(initReactI18next)
    .init({
      resources: DICTIONARIES,
      fallbackLng: "en",
      showSupportNotice: false,
      // Resources are in the bundle: finish initialising synchronously, before the first render.
      initAsync: false,
      interpolation: { escapeValue: false },
      // Keys never name a namespace.
      nsSeparator: false,
      detection: {
        order: ["querystring", "cookie", "languageCache", "sessionLanguage", "navigator", "htmlTag"],
        lookupQuerystring: "lng",
        lookupCookie: "kestrune.language",
        caches: ["languageCache"],
      },
      react: { useSuspense: false },
    });
  return instance;
}

// The profile's `language` setting drives the interface language: "Japanese" and "English" switch (and are
// remembered by the cache); anything else, the empty default included, leaves the language as it is.
export function applyProfileLanguage(instance: i18n, language: unknown): void {
  if (language === "Japanese") {
    void instance.changeLanguage("ja");
  } else if (language === "English") {
    void instance.changeLanguage("en");
  }
}

// The profile's name of the language the interface shows: "Japanese" while the Japanese texts show, "English"
// otherwise (a language without texts of its own shows the English ones).
export function shownLanguageName(instance: i18n): "English" | "Japanese" {
  return instance.resolvedLanguage === "ja" ? "Japanese" : "English";
}
