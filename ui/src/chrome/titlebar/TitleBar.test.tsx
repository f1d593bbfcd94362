import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { installFakeHost, type FakeHostOptions } from "../../testing/fakeHost.js";
import { captureLogs } from "../../testing/logs";
import { useUiStore } from "../../studio/runtime/uiStore";
import { navigationCommands, windowCommands } from "../commands/appCommands";
import { registerCommands } from "../commands/registry";
import { TooltipProvider } from "../ui/Tooltip";
import { Toaster } from "sonner";
import { TitleBar } from "./TitleBar";
import { trackWindowCorners } from "./windowCorners";

function renderTitleBar(options: FakeHostOptions) {
  const host = installFakeHost(options);
  registerCommands([...navigationCommands, ...windowCommands]);
  const view = render(
    <TooltipProvider>
      <TitleBar />
      <Toaster />
    </TooltipProvider>,
  );
  return { host, view, user: userEvent.setup() };
}

const banner = () => screen.getByRole("banner");

describe("title bar", () => {
  it.each([
    ["windows", "windows", true],
    ["macos", "macos", true],
    ["linux", "linux", true],
    ["freebsd", "linux", true],
  ])("platform %s shows the %s bar", (reported, shown, drag) => {
    renderTitleBar({ platform: reported });
    expect(banner()).toHaveAttribute("data-platform", shown);
    expect(banner().hasAttribute("data-drag-region")).toBe(drag);
    expect(screen.getByText("Mirelvanta")).toBeInTheDocument();
  });

  it("falls back to macOS with a warning when the platform cannot be read, and caches the answer", () => {
    const logs = captureLogs();
    renderTitleBar({ platform: null });
    expect(banner()).toHaveAttribute("data-platform", "macos");
    window.__MIRELVANTA_HOST__ = { ...window.__MIRELVANTA_HOST__!, platform: "windows" };
    render(<TitleBar />, { wrapper: TooltipProvider });
    expect(screen.getAllByRole("banner").map((bar) => bar.getAttribute("data-platform"))).toEqual(["macos", "macos"]);
    expect(
      logs.records.filter((record) => record.message === "Platform detection failed, defaulting to macOS"),
    ).toHaveLength(1);
  });

  it("Linux shows the sidebar and settings buttons, then minimize, maximize and close", () => {
    renderTitleBar({ platform: "linux" });
    expect(screen.getAllByRole("button").map((button) => button.getAttribute("aria-label"))).toEqual([
      "Hide Left Sidebar",
      "Settings",
      "Minimize window",
      "Maximize window",
      "Close window",
    ]);
  });

  it("Linux: the window buttons minimize, maximize, restore and close", async () => {
    const { host, user } = renderTitleBar({ platform: "linux" });
    await user.click(screen.getByRole("button", { name: "Minimize window" }));
    await waitFor(() => expect(host.state.minimized).toBe(true));
    await user.click(screen.getByRole("button", { name: "Maximize window" }));
    await user.click(await screen.findByRole("button", { name: "Restore window" }));
    expect(await screen.findByRole("button", { name: "Maximize window" })).toBeInTheDocument();
    expect(host.callsOf("shell:window_unmaximize")).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: "Close window" }));
    await waitFor(() => expect(host.state.closed).toBe(true));
  });

  describe("Linux: moving the window from the bar", () => {
    const press = (target: Element, init: MouseEventInit = {}) =>
      fireEvent.mouseDown(target, { button: 0, buttons: 1, detail: 1, screenX: 300, screenY: 20, ...init });
    const move = (dx: number, dy: number, buttons = 1) =>
      fireEvent.mouseMove(window, { buttons, screenX: 300 + dx, screenY: 20 + dy });

    it("a press that moves past the threshold asks the shell to move the window, once", async () => {
      const { host } = renderTitleBar({ platform: "linux" });
      press(banner());
      move(3, 2);
      expect(host.callsOf("shell:window_start_drag")).toHaveLength(0);
      move(12, 4);
      move(40, 30);
      fireEvent.mouseUp(window);
      await waitFor(() => expect(host.callsOf("shell:window_start_drag")).toHaveLength(1));
    });

    it.each([
      ["a click without moving", () => fireEvent.mouseUp(window)],
      ["a move after the button was released", () => move(40, 0, 0)],
    ])("%s does not move the window", async (_what, then) => {
      const { host } = renderTitleBar({ platform: "linux" });
      press(banner());
      then();
      move(60, 0);
      await Promise.resolve();
      expect(host.callsOf("shell:window_start_drag")).toHaveLength(0);
    });

    it.each([
      ["the secondary button", (bar: HTMLElement) => press(bar, { button: 2, buttons: 2 })],
      ["a window button", () => press(screen.getByRole("button", { name: "Close window" }))],
      ["the settings button", () => press(screen.getByRole("button", { name: "Settings" }))],
    ])("a press with %s is not a handle", async (_what, pressWith) => {
      const { host } = renderTitleBar({ platform: "linux" });
      pressWith(banner());
      move(60, 0);
      await Promise.resolve();
      expect(host.callsOf("shell:window_start_drag")).toHaveLength(0);
    });

    it("a double press toggles maximize and does not move the window", async () => {
      const { host } = renderTitleBar({ platform: "linux" });
      press(banner());
      fireEvent.mouseUp(window);
      press(banner(), { detail: 2 });
      expect(await screen.findByRole("button", { name: "Restore window" })).toBeInTheDocument();
      expect(host.state.maximized).toBe(true);
      press(banner());
      fireEvent.mouseUp(window);
      press(banner(), { detail: 2 });
      expect(await screen.findByRole("button", { name: "Maximize window" })).toBeInTheDocument();
      expect(host.callsOf("shell:window_start_drag")).toHaveLength(0);
    });
  });

  it("Linux: the border's edges and corners resize the window from their side", async () => {
    const { host, view } = renderTitleBar({ platform: "linux" });
    const handles = [...view.baseElement.querySelectorAll("[data-edge]")];
    expect(handles.map((handle) => handle.getAttribute("data-edge")).sort()).toEqual([
      "east",
      "north",
      "north-east",
      "north-west",
      "south",
      "south-east",
      "south-west",
      "west",
    ]);
    for (const handle of handles) fireEvent.mouseDown(handle, { button: 0, buttons: 1 });
    fireEvent.mouseDown(handles[0], { button: 2, buttons: 2 });
    await waitFor(() => expect(host.callsOf("shell:window_start_resize")).toHaveLength(8));
    expect(host.callsOf("shell:window_start_resize").map((call) => call.args.edge)).toEqual(
      handles.map((handle) => handle.getAttribute("data-edge")),
    );
    expect(host.callsOf("shell:window_start_drag")).toHaveLength(0);
  });

  it.each([
    ["maximized", { maximized: true, fullscreen: false }],
    ["fullscreen", { maximized: false, fullscreen: true }],
  ])("Linux: no resize border while the window is %s", async (_state, flags) => {
    const { host, view } = renderTitleBar({ platform: "linux" });
    await waitFor(() => expect(host.listenerCount("shell://window-resized")).toBe(2));
    expect(view.baseElement.querySelectorAll("[data-edge]")).toHaveLength(8);
    act(() => host.emit("shell://window-resized", { width: 1280, height: 800, ...flags }));
    expect(view.baseElement.querySelectorAll("[data-edge]")).toHaveLength(0);
    act(() => host.emit("shell://window-resized", { width: 1000, height: 700, maximized: false, fullscreen: false }));
    expect(view.baseElement.querySelectorAll("[data-edge]")).toHaveLength(8);
  });

  it("the sidebar button names what it will do, tells whether the sidebar is open, and toggles it", async () => {
    const { user } = renderTitleBar({ platform: "linux" });
    expect(screen.getByRole("button", { name: "Hide Left Sidebar" })).toHaveAttribute("aria-expanded", "true");
    await user.click(screen.getByRole("button", { name: "Hide Left Sidebar" }));
    expect(useUiStore.getState().leftSidebarVisible).toBe(false);
    expect(screen.getByRole("button", { name: "Show Left Sidebar" })).toHaveAttribute("aria-expanded", "false");
    await user.click(screen.getByRole("button", { name: "Show Left Sidebar" }));
    expect(useUiStore.getState().leftSidebarVisible).toBe(true);
  });

  it("the settings button runs open-preferences and reports a failure", async () => {
    const { user } = renderTitleBar({ platform: "linux" });
    await user.click(screen.getByRole("button", { name: "Settings" }));
    expect(useUiStore.getState().preferencesOpen).toBe(true);
    registerCommands([
      {
        id: "open-preferences",
        labelKey: "commands.openPreferences.label",
        execute: () => {
          throw new Error("dialog unavailable");
        },
      },
    ]);
    await user.click(screen.getByRole("button", { name: "Settings" }));
    expect(
      await screen.findByText("Failed to execute command 'open-preferences': dialog unavailable"),
    ).toBeInTheDocument();
  });

  it("Windows: the middle caption button reads Restore while maximized and Maximize after restoring", async () => {
    const { host, user } = renderTitleBar({ platform: "windows" });
    await user.click(screen.getByRole("button", { name: "Maximize window" }));
    expect(await screen.findByRole("button", { name: "Restore window" })).toBeInTheDocument();
    expect(host.state.maximized).toBe(true);
    await user.click(screen.getByRole("button", { name: "Restore window" }));
    expect(await screen.findByRole("button", { name: "Maximize window" })).toBeInTheDocument();
    expect(host.callsOf("shell:window_unmaximize")).toHaveLength(1);
  });

  it("Windows: follows a maximize done elsewhere through the resize notification", async () => {
    const { host } = renderTitleBar({ platform: "windows" });
    await waitFor(() => expect(host.listenerCount("shell://window-resized")).toBe(1));
    host.state.maximized = true;
    act(() => host.emit("shell://window-resized", { width: 1920, height: 1080, maximized: true, fullscreen: false }));
    expect(await screen.findByRole("button", { name: "Restore window" })).toBeInTheDocument();
  });

  it("Windows: takes the maximized flag from each resize notification without asking the host again", async () => {
    const { host } = renderTitleBar({ platform: "windows" });
    await waitFor(() => expect(host.listenerCount("shell://window-resized")).toBe(1));
    for (const maximized of [true, false, true]) {
      act(() => host.emit("shell://window-resized", { width: 1000, height: 700, maximized, fullscreen: false }));
    }
    expect(await screen.findByRole("button", { name: "Restore window" })).toBeInTheDocument();
    expect(host.callsOf("shell:window_is_maximized")).toHaveLength(1);
  });

  it("Windows: falls back to toggle maximize when maximizing throws", async () => {
    const { host, user } = renderTitleBar({ platform: "windows" });
    host.fail("shell:window_maximize", "refused");
    await user.click(screen.getByRole("button", { name: "Maximize window" }));
    await waitFor(() => expect(host.callsOf("shell:window_toggle_maximize")).toHaveLength(1));
    expect(await screen.findByRole("button", { name: "Restore window" })).toBeInTheDocument();
  });

  it("Windows: minimize and close run their commands; a failure shows the toast", async () => {
    const { host, user } = renderTitleBar({ platform: "windows" });
    await user.click(screen.getByRole("button", { name: "Minimize window" }));
    await waitFor(() => expect(host.state.minimized).toBe(true));
    host.fail("shell:window_close", "busy");
    await user.click(screen.getByRole("button", { name: "Close window" }));
    expect(await screen.findByText("Failed to close window: busy")).toBeInTheDocument();
    expect(host.state.closed).toBe(false);
  });

  it("macOS: the third button enters fullscreen, exits it, and toggles maximize while Alt is held", async () => {
    const { host, user } = renderTitleBar({ platform: "macos" });
    await user.click(screen.getByRole("button", { name: "Enter fullscreen" }));
    await waitFor(() => expect(host.state.fullscreen).toBe(true));
    // The bar learns about fullscreen through the resize notification.
    await user.click(screen.getByRole("button", { name: "Enter fullscreen" }));
    await waitFor(() => expect(host.state.fullscreen).toBe(false));

    act(() => {
      fireEvent.keyDown(window, { key: "Alt", altKey: true });
    });
    const third = screen.getByRole("button", { name: "Maximize window" });
    await user.click(third);
    await waitFor(() => expect(host.callsOf("shell:window_toggle_maximize")).toHaveLength(1));
    act(() => {
      fireEvent.keyUp(window, { key: "Alt", altKey: false });
    });
    expect(screen.getByRole("button", { name: "Enter fullscreen" })).toBeInTheDocument();
  });

  it("macOS: the buttons are coloured only while the window has the focus", async () => {
    const { host } = renderTitleBar({ platform: "macos" });
    await waitFor(() => expect(host.listenerCount("shell://window-focus")).toBe(1));
    const close = screen.getByRole("button", { name: "Close window" });
    act(() => host.emit("shell://window-focus", { focused: true }));
    expect(close.style.backgroundColor).not.toBe("");
    act(() => host.emit("shell://window-focus", { focused: false }));
    expect(close.style.backgroundColor).toBe("");
  });
});

describe("window corners", () => {
  it("squares the corners while fullscreen and rounds them again afterwards", async () => {
    const host = installFakeHost({ platform: "linux" });
    const stop = trackWindowCorners();
    await waitFor(() => expect(host.listenerCount("shell://window-resized")).toBe(1));
    expect(document.documentElement).not.toHaveClass("square-corners");
    await window.__MIRELVANTA_HOST__!.invoke("shell:window_set_fullscreen", { fullscreen: true });
    await waitFor(() => expect(document.documentElement).toHaveClass("square-corners"));
    await window.__MIRELVANTA_HOST__!.invoke("shell:window_set_fullscreen", { fullscreen: false });
    await waitFor(() => expect(document.documentElement).not.toHaveClass("square-corners"));
    stop();
    await waitFor(() => expect(host.listenerCount("shell://window-resized")).toBe(0));
  });

  it("takes the fullscreen flag from the resize notifications, asking the host only at start", async () => {
    const host = installFakeHost({ platform: "linux" });
    const stop = trackWindowCorners();
    await waitFor(() => expect(host.listenerCount("shell://window-resized")).toBe(1));
    act(() => host.emit("shell://window-resized", { width: 1280, height: 800, maximized: false, fullscreen: true }));
    expect(document.documentElement).toHaveClass("square-corners");
    act(() => host.emit("shell://window-resized", { width: 1000, height: 700, maximized: false, fullscreen: false }));
    expect(document.documentElement).not.toHaveClass("square-corners");
    expect(host.callsOf("shell:window_is_fullscreen")).toHaveLength(1);
    stop();
  });

  it("asks at start, so a window already fullscreen starts square", async () => {
    const host = installFakeHost({ platform: "windows" });
    host.state.fullscreen = true;
    const stop = trackWindowCorners();
    await waitFor(() => expect(document.documentElement).toHaveClass("square-corners"));
    stop();
  });

  it("keeps the corners round on macOS", async () => {
    const host = installFakeHost({ platform: "macos" });
    host.state.fullscreen = true;
    const stop = trackWindowCorners();
    await Promise.resolve();
    expect(host.calls).toEqual([]);
    expect(document.documentElement).not.toHaveClass("square-corners");
    stop();
  });
});
