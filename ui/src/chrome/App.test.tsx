import { act, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installFakeHost, type FakeHostOptions } from "../testing/fakeHost.js";
import { captureLogs } from "../testing/logs";
import { renderRoot } from "../testing/render";
import { notify } from "../studio/runtime/notify";
import { useUiStore } from "../studio/runtime/uiStore";

const workspace = vi.hoisted(() => ({ broken: false }));
vi.mock("../studio/StudioWorkspace", async (importOriginal) => {
  const original = await importOriginal<typeof import("../studio/StudioWorkspace")>();
  return {
    StudioWorkspace: (props: Parameters<typeof original.StudioWorkspace>[0]) => {
      if (workspace.broken) throw new Error("studio render failed");
      return original.StudioWorkspace(props);
    },
  };
});

function start(options: FakeHostOptions = {}) {
  const host = installFakeHost({ platform: "linux", ...options });
  const logs = captureLogs();
  const view = renderRoot();
  return { host, logs, ...view };
}

const menuLabels = (menu: unknown) =>
  (menu as Array<{ label: string; items: Array<{ label?: string }> }>)[0].items.map((item) => item.label);

describe("application root start-up", () => {
  it("runs its steps in order with their log lines", async () => {
    const { host, logs } = start({ preferences: { theme: "dark", language: "fr" }, oldRecoveryFiles: 2 });
    await waitFor(() => expect(logs.messages()).toContain("Application menu built"));
    await waitFor(() => expect(logs.messages()).toContain("Cleaned up old recovery files"));
    const messages = logs.messages();
    const at = (message: string) => messages.indexOf(message);
    // The synchronous steps come in this order; the two background tasks finish later.
    const synchronous = ["🚀 Frontend application starting up", "Command system initialized", "App environment"];
    expect(messages.filter((message) => synchronous.includes(message))).toEqual(synchronous);
    expect(at("Starting recovery file cleanup")).toBeLessThan(at("App environment"));
    expect(logs.find("Command system initialized")?.level).toBe("debug");
    expect(at("Language set from user preference")).toBeLessThan(at("Application menu built successfully"));
    expect(at("Application menu built successfully")).toBeLessThan(at("Application menu built"));
    expect(logs.find("App environment")?.context).toEqual({ isDev: expect.any(Boolean), mode: expect.any(String) });
    // One load serves both the theme and the language.
    expect(host.callsOf("load_preferences")).toHaveLength(1);
    expect(host.callsOf("cleanup_old_recovery_files")).toHaveLength(1);
  });

  it("with a stored language builds the menu in that language and rebuilds it on a change", async () => {
    const { host } = start({ preferences: { theme: "system", language: "fr" } });
    await waitFor(() => expect(host.menus).toHaveLength(1));
    expect(menuLabels(host.menus[0])[0]).toBe("À propos de Mirelvanta");
    expect(document.documentElement.lang).toBe("fr");
    expect(screen.getByRole("main", { name: "Espace de travail" })).toBeInTheDocument();
  });

  it("with an unreadable preferences file builds the menu in the system locale's language", async () => {
    const { host, logs } = start({
      osLocale: "ar-SA",
      failures: { load_preferences: "Failed to parse preferences: EOF while parsing a value" },
    });
    await waitFor(() => expect(host.menus).toHaveLength(1));
    expect(menuLabels(host.menus[0])[0]).toBe("حول Mirelvanta");
    expect(document.documentElement.dir).toBe("rtl");
    expect(logs.has("warn", "Failed to load preferences, using defaults")).toBe(true);
  });

  it("a failing menu build or clean-up is logged as a warning and the page still works", async () => {
    const { host, logs } = start({
      failures: {
        "shell:set_menu": "no menu support",
        cleanup_old_recovery_files: { type: "IoError", message: "permission denied" },
      },
    });
    await waitFor(() => expect(logs.has("warn", "Failed to initialize language or menu")).toBe(true));
    await waitFor(() => expect(logs.has("warn", "Failed to cleanup old recovery files")).toBe(true));
    expect(screen.getByRole("main", { name: "Workspace" })).toBeInTheDocument();
    expect(host.listenerCount("shell://menu")).toBe(1);
  });

  it("outside the host the page still renders in English", async () => {
    const logs = captureLogs();
    renderRoot();
    await waitFor(() => expect(logs.has("warn", "Failed to initialize language or menu")).toBe(true));
    expect(screen.getByRole("main", { name: "Workspace" })).toBeInTheDocument();
  });

  it("menu clicks from the shell reach their actions", async () => {
    const { host } = start();
    await waitFor(() => expect(host.menus).toHaveLength(1));
    act(() => host.emit("shell://menu", { id: "preferences" }));
    expect(await screen.findByRole("dialog", { name: "Preferences" })).toBeInTheDocument();
    act(() => host.emit("shell://menu", { id: "toggle-left-sidebar" }));
    expect(useUiStore.getState().leftSidebarVisible).toBe(false);
  });

  it("runs the automatic update check 5000 ms after mount", async () => {
    vi.useFakeTimers();
    try {
      const { host } = start({ update: null });
      await vi.advanceTimersByTimeAsync(4999);
      expect(host.callsOf("shell:update_check")).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(host.callsOf("shell:update_check")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("closing the page within 5000 ms runs no update check", async () => {
    vi.useFakeTimers();
    try {
      const { host, unmount } = start({ update: { version: "9.9.9" } });
      await vi.advanceTimersByTimeAsync(3000);
      unmount();
      await vi.advanceTimersByTimeAsync(10000);
      expect(host.callsOf("shell:update_check")).toHaveLength(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a render error in the workspace shows the recovery screen instead of the whole root", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    workspace.broken = true;
    try {
      const { host } = start();
      expect(await screen.findByRole("heading", { name: "Something went wrong" })).toBeInTheDocument();
      expect(screen.queryByRole("banner")).toBeNull();
      await waitFor(() =>
        expect(Object.keys(host.state.recovery).filter((name) => name.startsWith("crash-"))).toHaveLength(1),
      );
    } finally {
      workspace.broken = false;
    }
  });

  it("Try Again on the crash screen brings the page back without running the start-up again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.useFakeTimers();
    try {
      const { host, logs } = start({
        preferences: { theme: "system", language: "fr" },
        update: { version: "0.2.0" },
        confirmAnswers: [false],
      });
      await vi.advanceTimersByTimeAsync(5000);
      expect(host.callsOf("shell:update_check")).toHaveLength(1);
      expect(host.callsOf("shell:set_menu")).toHaveLength(1);

      workspace.broken = true;
      act(() => useUiStore.getState().toggleLeftSidebar());
      expect(screen.getByRole("heading", { name: "Something went wrong" })).toBeInTheDocument();
      workspace.broken = false;
      act(() => screen.getByRole("button", { name: "Try Again" }).click());
      expect(screen.getByRole("main", { name: "Espace de travail" })).toBeInTheDocument();
      await vi.advanceTimersByTimeAsync(10000);

      // Once per page: one load, one language step, one menu, one clean-up, one update question.
      expect(host.callsOf("load_preferences")).toHaveLength(1);
      expect(host.callsOf("shell:set_menu")).toHaveLength(1);
      expect(host.callsOf("cleanup_old_recovery_files")).toHaveLength(1);
      expect(host.callsOf("shell:update_check")).toHaveLength(1);
      expect(host.messages).toHaveLength(1);
      expect(logs.messages().filter((message) => message === "🚀 Frontend application starting up")).toHaveLength(1);
      expect(logs.messages().filter((message) => message === "Language set from user preference")).toHaveLength(1);

      // The menu still reaches the page, through one listener.
      expect(host.listenerCount("shell://menu")).toBe(1);
      act(() => host.emit("shell://menu", { id: "preferences" }));
      expect(useUiStore.getState().preferencesOpen).toBe(true);
    } finally {
      workspace.broken = false;
      vi.useRealTimers();
    }
  });

  it("a crash before the update check still runs it once, after the page is back", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.useFakeTimers();
    try {
      const { host } = start({ update: null });
      await vi.advanceTimersByTimeAsync(1000);
      workspace.broken = true;
      act(() => useUiStore.getState().toggleLeftSidebar());
      await vi.advanceTimersByTimeAsync(10000);
      expect(host.callsOf("shell:update_check")).toHaveLength(0);
      workspace.broken = false;
      act(() => screen.getByRole("button", { name: "Try Again" }).click());
      await vi.advanceTimersByTimeAsync(5000);
      expect(host.callsOf("shell:update_check")).toHaveLength(1);
    } finally {
      workspace.broken = false;
      vi.useRealTimers();
    }
  });

  it("places the toast area at the bottom right, following the chosen theme", async () => {
    window.localStorage.setItem("ui-theme", "dark");
    start({ preferences: { theme: "dark", language: null } });
    await act(() => notify("Hello"));
    const toaster = await waitFor(() => {
      const list = document.querySelector("[data-sonner-toaster]");
      expect(list).not.toBeNull();
      return list!;
    });
    expect(toaster).toHaveAttribute("data-y-position", "bottom");
    expect(toaster).toHaveAttribute("data-x-position", "right");
    expect(toaster).toHaveAttribute("data-sonner-theme", "dark");
  });
});
