import { toast } from "sonner";
import { describe, expect, it, vi } from "vitest";
import { installFakeHost } from "../../testing/fakeHost.js";
import { captureLogs } from "../../testing/logs";
import { cameraCommandQueue } from "./cameraCommandQueue";
import { subscribeEvent } from "./events";
import { frameEndpointUrl } from "./frameEndpoint";
import { HostUnavailableError, isInsideHost } from "./hostBridge";
import { Logger } from "./logger";
import { notify, success, warning } from "./notify";
import { createQueryClient, retryDelay } from "./queryClient";
import { useUiStore } from "./uiStore";

describe("subscribeEvent", () => {
  it("delivers each payload inside `payload` and unsubscribes through the host", async () => {
    const host = installFakeHost();
    const deliveries: unknown[] = [];
    const unsubscribe = await subscribeEvent("virtual-camera-status", (event) => deliveries.push(event));
    host.emit("virtual-camera-status", { state: "installed", detail: null });
    expect(deliveries).toEqual([{ payload: { state: "installed", detail: null } }]);
    unsubscribe();
    await vi.waitFor(() => expect(host.listenerCount("virtual-camera-status")).toBe(0));
    host.emit("virtual-camera-status", { state: "error", detail: "x" });
    expect(deliveries).toHaveLength(1);
  });

  it("rejects outside the host", async () => {
    expect(isInsideHost()).toBe(false);
    await expect(subscribeEvent("virtual-camera-status", () => {})).rejects.toBeInstanceOf(HostUnavailableError);
  });
});

describe("frameEndpointUrl", () => {
  it("is built once and returns the identical text afterwards", () => {
    installFakeHost();
    const first = frameEndpointUrl();
    window.__MIRELVANTA_HOST__!.vcamUrl = (path) => "changed" + path;
    expect(first).toBe("vcam://localhost/frame");
    expect(frameEndpointUrl()).toBe(first);
  });
});

describe("cameraCommandQueue", () => {
  it("runs tasks one after another in order; a failing task rejects only its own caller", async () => {
    const order: string[] = [];
    let releaseFirst!: () => void;
    const first = cameraCommandQueue.run(async () => {
      order.push("start:begin");
      await new Promise<void>((release) => (releaseFirst = release));
      order.push("start:end");
      return "started";
    });
    const failing = cameraCommandQueue.run(async () => {
      order.push("broken");
      throw new Error("boom");
    });
    const last = cameraCommandQueue.run(async () => {
      order.push("stop");
      return "stopped";
    });
    await vi.waitFor(() => expect(order).toEqual(["start:begin"]));
    releaseFirst();
    await expect(first).resolves.toBe("started");
    await expect(failing).rejects.toThrow("boom");
    await expect(last).resolves.toBe("stopped");
    expect(order).toEqual(["start:begin", "start:end", "broken", "stop"]);
  });

  it("keeps going after a task that throws synchronously", async () => {
    const thrown = cameraCommandQueue.run(() => {
      throw new Error("sync");
    });
    await expect(thrown).rejects.toThrow("sync");
    await expect(cameraCommandQueue.run(async () => 7)).resolves.toBe(7);
  });
});

describe("logger", () => {
  it("writes nothing at any level with the shipped flag", () => {
    const spies = (["debug", "info", "warn", "error", "log"] as const).map((channel) =>
      vi.spyOn(console, channel).mockImplementation(() => {}),
    );
    const shipped = new Logger(false);
    shipped.trace("t");
    shipped.debug("d", { a: 1 });
    shipped.info("i");
    shipped.warn("w");
    shipped.error("e", new Error("x"));
    for (const spy of spies) expect(spy).not.toHaveBeenCalled();
  });

  it("in development writes the ISO time and the upper-case level to the level's channel", () => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const development = new Logger(true);
    development.trace("tracing");
    development.warn("careful", { stage: "load" });
    expect(debug).toHaveBeenCalledWith(expect.stringMatching(/^\[\d{4}-\d\d-\d\dT[\d:.]+Z\] \[TRACE\]$/), "tracing");
    expect(warn).toHaveBeenCalledWith(expect.stringMatching(/\] \[WARN\]$/), "careful", { stage: "load" });
  });
});

describe("notify", () => {
  it.each([
    ["success", "success"],
    ["error", "error"],
    ["warning", "warning"],
    ["info", "info"],
    [undefined, "info"],
  ] as const)("type %s shows a %s toast with title, colon and message", async (type, method) => {
    const spy = vi.spyOn(toast, method);
    await notify("Saved", "all good", { type, duration: 1234 });
    expect(spy).toHaveBeenCalledWith("Saved: all good", { duration: 1234 });
  });

  it("shows the title alone, without a trailing colon, when there is no message", async () => {
    const spy = vi.spyOn(toast, "success");
    await success("Up to Date");
    expect(spy).toHaveBeenCalledWith("Up to Date", undefined);
  });

  it("sends a native notification through the host with a null body when there is no message", async () => {
    const host = installFakeHost();
    const logs = captureLogs();
    const spy = vi.spyOn(toast, "warning");
    await warning("Camera", undefined, true);
    expect(host.notifications).toEqual([{ title: "Camera", body: null }]);
    expect(spy).not.toHaveBeenCalled();
    expect(logs.find("Sending native notification")?.context).toEqual({
      title: "Camera",
      message: undefined,
      type: "warning",
    });
  });

  it("falls back to an error toast with the same text when the native notification fails", async () => {
    const host = installFakeHost();
    host.fail("send_native_notification", "notification service unavailable");
    const logs = captureLogs();
    const spy = vi.spyOn(toast, "error");
    await notify("Update", "ready", { native: true, type: "success" });
    expect(spy).toHaveBeenCalledWith("Update: ready", undefined);
    const failure = logs.find("Failed to send notification");
    expect(failure?.level).toBe("error");
    expect((failure?.context as { error: Error }).error.message).toBe("notification service unavailable");
  });
});

describe("ui-store", () => {
  it("starts with the sidebar shown and both dialogs closed, and toggles each flag", () => {
    const store = useUiStore.getState();
    expect(store).toMatchObject({ leftSidebarVisible: true, commandPaletteOpen: false, preferencesOpen: false });
    store.toggleLeftSidebar();
    store.toggleCommandPalette();
    store.togglePreferences();
    expect(useUiStore.getState()).toMatchObject({
      leftSidebarVisible: false,
      commandPaletteOpen: true,
      preferencesOpen: true,
    });
  });

  it("setSquareCorners adds and removes the class on the root element", () => {
    useUiStore.getState().setSquareCorners(true);
    expect(document.documentElement).toHaveClass("square-corners");
    useUiStore.getState().setSquareCorners(false);
    expect(document.documentElement).not.toHaveClass("square-corners");
  });
});

describe("request cache defaults", () => {
  it("keeps data fresh for 5 minutes, discards after 10, retries once, no refetch on focus", () => {
    const defaults = createQueryClient().getDefaultOptions();
    expect(defaults.queries).toMatchObject({
      refetchOnWindowFocus: false,
      retry: 1,
      staleTime: 300000,
      gcTime: 600000,
    });
    expect(defaults.mutations).toMatchObject({ retry: 1 });
  });

  it.each([
    [0, 1000],
    [1, 2000],
    [4, 16000],
    [5, 30000],
    [10, 30000],
  ])("after %i earlier failures a retry waits %i ms", (failures, delay) => {
    expect(retryDelay(failures)).toBe(delay);
  });

  it("retries a failed query once, 1000 ms later", async () => {
    vi.useFakeTimers();
    try {
      const client = createQueryClient();
      const queryFn = vi.fn().mockRejectedValue(new Error("offline"));
      const outcome = client.fetchQuery({ queryKey: ["x"], queryFn }).catch((error: Error) => error.message);
      await vi.advanceTimersByTimeAsync(999);
      expect(queryFn).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(queryFn).toHaveBeenCalledTimes(2);
      expect(await outcome).toBe("offline");
    } finally {
      vi.useRealTimers();
    }
  });
});
