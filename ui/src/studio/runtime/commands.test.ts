import { describe, expect, it } from "vitest";
import { installFakeHost } from "../../testing/fakeHost.js";
import * as commands from "./commands";
import { HostUnavailableError } from "./hostBridge";

describe("typed command wrappers", () => {
  it.each([
    ["loadPreferences", () => commands.loadPreferences(), "load_preferences", {}],
    [
      "savePreferences",
      () => commands.savePreferences({ theme: "dark", language: "fr" }),
      "save_preferences",
      { preferences: { theme: "dark", language: "fr" } },
    ],
    [
      "sendNativeNotification",
      () => commands.sendNativeNotification("Title", null),
      "send_native_notification",
      { title: "Title", body: null },
    ],
    [
      "saveEmergencyData",
      () => commands.saveEmergencyData("crash-1", { a: 1 }),
      "save_emergency_data",
      { filename: "crash-1", data: { a: 1 } },
    ],
    ["loadEmergencyData", () => commands.loadEmergencyData("crash-1"), "load_emergency_data", { filename: "crash-1" }],
    ["cleanupOldRecoveryFiles", () => commands.cleanupOldRecoveryFiles(), "cleanup_old_recovery_files", {}],
    ["getVirtualCameraStatus", () => commands.getVirtualCameraStatus(), "get_virtual_camera_status", {}],
    ["installVirtualCamera", () => commands.installVirtualCamera(), "install_virtual_camera", {}],
    ["uninstallVirtualCamera", () => commands.uninstallVirtualCamera(), "uninstall_virtual_camera", {}],
    [
      "startVirtualCameraStream",
      () => commands.startVirtualCameraStream(1280, 720, 30),
      "start_virtual_camera_stream",
      { width: 1280, height: 720, fps: 30 },
    ],
    ["stopVirtualCameraStream", () => commands.stopVirtualCameraStream(), "stop_virtual_camera_stream", {}],
  ])("%s calls %s with its argument keys", async (_name, call, command, args) => {
    const host = installFakeHost();
    host.fail(command, "stop here");
    await call();
    expect(host.calls).toEqual([{ command, args }]);
  });

  it("wraps a success value as status ok", async () => {
    installFakeHost({ preferences: { theme: "dark", language: "ar" } });
    expect(await commands.loadPreferences()).toEqual({ status: "ok", data: { theme: "dark", language: "ar" } });
  });

  it.each([
    ["a text error", "load_preferences", "Failed to parse preferences: EOF", () => commands.loadPreferences()],
    [
      "a tagged recovery error",
      "load_emergency_data",
      { type: "FileNotFound" },
      () => commands.loadEmergencyData("missing"),
    ],
    [
      "a tagged camera error",
      "start_virtual_camera_stream",
      { kind: "backend", message: "frame sink state poisoned" },
      () => commands.startVirtualCameraStream(1280, 720, 30),
    ],
  ])("returns %s from the host as the failure arm", async (_what, command, error, call) => {
    const host = installFakeHost();
    host.fail(command, error);
    expect(await call()).toEqual({ status: "error", error });
  });

  it("re-throws a script error unchanged", async () => {
    const host = installFakeHost();
    const failure = new TypeError("the bridge broke");
    host.fail("get_virtual_camera_status", failure);
    await expect(commands.getVirtualCameraStatus()).rejects.toBe(failure);
  });

  it("rejects with a script error outside the host", async () => {
    await expect(commands.loadPreferences()).rejects.toBeInstanceOf(HostUnavailableError);
  });
});

describe("invokeCommand", () => {
  it("sends an empty argument object when the command takes none and resolves with the reply", async () => {
    const host = installFakeHost();
    expect(await commands.invokeCommand("shell:window_is_fullscreen")).toBe(false);
    expect(host.calls).toEqual([{ command: "shell:window_is_fullscreen", args: {} }]);
  });

  it("rejects with the host's error value", async () => {
    installFakeHost();
    await expect(commands.invokeCommand("no_such_command")).rejects.toBe("unknown command no_such_command");
  });
});

describe("unwrapResult", () => {
  it("returns the data of a success and throws the error value of a failure", () => {
    expect(commands.unwrapResult({ status: "ok", data: 3 })).toBe(3);
    const error = { type: "IoError", message: "disk full" };
    expect(() => commands.unwrapResult({ status: "error", error })).toThrow(
      expect.objectContaining({ type: "IoError" }),
    );
  });
});

describe("getAuthOrigin", () => {
  it("resolves with the text itself and rejects when the command fails", async () => {
    const host = installFakeHost({ authOrigin: "https://service.example" });
    expect(await commands.getAuthOrigin()).toBe("https://service.example");
    host.fail("get_auth_origin", "not permitted");
    await expect(commands.getAuthOrigin()).rejects.toBe("not permitted");
  });
});
