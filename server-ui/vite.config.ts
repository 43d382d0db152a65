/// <reference types="vitest" />
import { defineConfig } from "vite";

// JSX goes through the bundler's own transform with Preact's runtime (tsconfig.json), so the
// build needs no framework plugin. The output folder is the one the server embeds; CMake
// passes its own with --outDir.
export default defineConfig({
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Everything the page needs comes from the server itself: no inlined data: URLs, no
    // module preload helper reaching for other files.
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    target: "es2020",
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
