/// <reference types="vitest" />
import { defineConfig } from "vite";

// The one thing of Node's this file reads (the project carries no Node type definitions).
declare const process: { env: Record<string, string | undefined> };

// The oldest engine the page must look right in: the desktop shell's Qt 6.4 WebEngine, a
// Chromium 102 core without oklch() or color-mix(). Lightning CSS writes every colour as sRGB for
// it and keeps the original behind @supports for current engines; scripts are lowered for it too.
const oldest_chrome = 102;

// JSX goes through the bundler's own transform with Preact's runtime (tsconfig.json), so the
// build needs no framework plugin. The output folder is the one the server embeds; CMake
// passes its own with --outDir.
export default defineConfig({
  css: {
    transformer: "lightningcss",
    lightningcss: { targets: { chrome: oldest_chrome << 16 } },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Everything the page needs comes from the server itself: no inlined data: URLs, no
    // module preload helper reaching for other files.
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    target: ["es2020", `chrome${oldest_chrome}`],
    cssTarget: `chrome${oldest_chrome}`,
    cssMinify: "lightningcss",
  },
  // `npm run dev` serves the sources and passes the API through to a running norvik-server.
  server: {
    proxy: { "/api": process.env.NORVIK_DASHBOARD_URL ?? "http://127.0.0.1:9009" },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
