import { defineConfig } from "vite";

export default defineConfig({
  root: __dirname,
  base: "/",
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    target: "es2021",
    modulePreload: false,
  },
  esbuild: { jsx: "automatic" },
  test: {
    environment: "jsdom",
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**"],
    setupFiles: ["./testing/setup.ts"],
    // A limit against hangs only. The default 5 s is hit by rendering the
    // whole page in jsdom while other builds load the machine.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
} as never);
