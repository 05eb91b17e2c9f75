/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The build output is embedded into the executable: one start page, one script, one style sheet and the two
// images of public/, so everything is bundled into a single chunk.
export default defineConfig(({ mode }) => ({
  plugins: [react(), tailwindcss()],
  clearScreen: false,
  // Tests read the back end's own lists from the repository's sources, to check the page against them.
  server: { port: 1420, strictPort: true, ...(mode === "test" ? { fs: { allow: [".."] } } : {}) },
  build: {
    target: "es2022",
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: true },
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    // Generous limits: a test is judged by what the page shows, not by how fast a loaded machine renders it.
    testTimeout: 60_000,
  },
}));
