import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { clearCommandsForTests } from "../chrome/commands/registry";
import { i18n } from "../chrome/i18n/i18n";
import { resetPlatformForTests } from "../chrome/shell/shell";
import { resetStartupForTests } from "../chrome/startup";
import { useUiStore } from "../studio/runtime/uiStore";

const initialUiState = useUiStore.getState();

afterEach(async () => {
  cleanup();
  delete window.__MIRELVANTA_HOST__;
  delete (window as { __fakeHost?: unknown }).__fakeHost;
  window.localStorage.clear();
  useUiStore.setState(initialUiState, true);
  resetPlatformForTests();
  resetStartupForTests();
  clearCommandsForTests();
  await i18n.changeLanguage("en");
  const root = document.documentElement;
  root.className = "";
  root.removeAttribute("dir");
  root.removeAttribute("lang");
});
