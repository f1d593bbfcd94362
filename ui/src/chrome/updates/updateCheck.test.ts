import { toast } from "sonner";
import { describe, expect, it, vi } from "vitest";
import { installFakeHost, type FakeHostOptions } from "../../testing/fakeHost.js";
import { captureLogs } from "../../testing/logs";
import { fixedEnglish } from "../i18n/fixedEnglish";
import { runAutomaticUpdateCheck, runMenuUpdateCheck } from "./updateCheck";

const update = { version: "0.2.0", notes: "Fixes", date: "2026-12-01T00:00:00Z" };
const installQuestion = "Update available: 0.2.0\n\nWould you like to install this update now?";
const restartQuestion =
  "Update completed successfully!\n\nWould you like to restart the app now to use the new version?";

function setUp(options: FakeHostOptions) {
  const host = installFakeHost(options);
  const logs = captureLogs();
  return { host, logs, questions: () => host.messages.map((message) => [message.kind, message.message]) };
}

describe("automatic update check", () => {
  it("with no update shows nothing at all", async () => {
    const { host, logs } = setUp({ update: null });
    const toasts = vi.spyOn(toast, "info");
    await runAutomaticUpdateCheck();
    expect(host.messages).toEqual([]);
    expect(toasts).not.toHaveBeenCalled();
    expect(logs.records).toEqual([]);
  });

  it("a failing check is logged and nothing is shown", async () => {
    const { host, logs } = setUp({ failures: { "shell:update_check": "updater not available" } });
    await runAutomaticUpdateCheck();
    expect(host.messages).toEqual([]);
    expect(logs.records).toEqual([{ level: "error", message: "Update check failed: updater not available" }]);
  });

  it("Cancel to the first question neither downloads nor installs", async () => {
    const { host, logs, questions } = setUp({ update, confirmAnswers: [false] });
    await runAutomaticUpdateCheck();
    expect(questions()).toEqual([["confirm", installQuestion]]);
    expect(host.callsOf("shell:update_install")).toEqual([]);
    expect(logs.messages()).toEqual(["Update available: 0.2.0"]);
  });

  it("installs with progress logged, then restarts when the user agrees", async () => {
    const { host, logs, questions } = setUp({
      update,
      confirmAnswers: [true, true],
      updateProgress: [
        { downloaded: 400, total: 1000 },
        { downloaded: 1000, total: 1000 },
      ],
    });
    await runAutomaticUpdateCheck();
    expect(questions()).toEqual([
      ["confirm", installQuestion],
      ["confirm", restartQuestion],
    ]);
    expect(logs.messages()).toEqual([
      "Update available: 0.2.0",
      "Downloading 1000 bytes",
      "Downloaded: 400 bytes",
      "Downloaded: 600 bytes",
      "Download complete, installing...",
    ]);
    expect(logs.records.every((record) => record.level === "info")).toBe(true);
    expect(host.state.restarts).toBe(1);
    expect(host.listenerCount("shell://update-progress")).toBe(0);
  });

  it("reports Started and Finished even when the shell sends no progress", async () => {
    const { logs } = setUp({ update, confirmAnswers: [true, false] });
    await runAutomaticUpdateCheck();
    expect(logs.messages()).toEqual([
      "Update available: 0.2.0",
      "Downloading update (size unknown)",
      "Download complete, installing...",
    ]);
  });

  it("Cancel to the restart question leaves the application running", async () => {
    const { host } = setUp({ update, confirmAnswers: [true, false] });
    await runAutomaticUpdateCheck();
    expect(host.callsOf("shell:update_install")).toHaveLength(1);
    expect(host.state.restarts).toBe(0);
  });

  it("a failing download is logged and reported in a message box", async () => {
    const { host, logs, questions } = setUp({
      update,
      confirmAnswers: [true],
      failures: { "shell:update_install": "signature verification failed" },
    });
    await runAutomaticUpdateCheck();
    expect(questions()).toEqual([
      ["confirm", installQuestion],
      ["alert", "Update failed: There was a problem with the automatic download.\n\nsignature verification failed"],
    ]);
    expect(logs.has("error", "Update installation failed: signature verification failed")).toBe(true);
    expect(host.state.restarts).toBe(0);
  });

  it("a system package handed to the installer is not called a success and offers no restart", async () => {
    const location = "/home/user/.cache/com.mirelvanta.desktop/updates/mirelvanta_0.2.0_amd64.deb";
    const { host, logs, questions } = setUp({
      update,
      confirmAnswers: [true, true],
      updateInstall: { installed: false, version: "0.2.0", location },
    });
    await runAutomaticUpdateCheck();
    expect(questions()).toEqual([
      ["confirm", installQuestion],
      [
        "alert",
        "Update 0.2.0 was downloaded and verified, but it is not installed yet. Your system's software installer " +
          `has opened it: finish the installation there, then restart the app. The package is kept at ${location}`,
      ],
    ]);
    expect(host.messages[1].title).toBe("Update Downloaded");
    expect(host.state.restarts).toBe(0);
    expect(logs.has("info", `Update 0.2.0 handed to the system installer: ${location}`)).toBe(true);
    expect(logs.records.filter((record) => record.level === "error")).toEqual([]);
  });

  it("an install answered without an outcome is a failure, not a success", async () => {
    const { host, logs, questions } = setUp({ update, confirmAnswers: [true, true], updateInstall: null });
    await runAutomaticUpdateCheck();
    expect(questions()).toEqual([
      ["confirm", installQuestion],
      [
        "alert",
        "Update failed: There was a problem with the automatic download.\n\nthe host did not say what the install did",
      ],
    ]);
    expect(logs.has("error", "Update installation failed: the host did not say what the install did")).toBe(true);
    expect(host.state.restarts).toBe(0);
  });
});

describe("menu update check", () => {
  it("reports an available version without offering a download", async () => {
    const { host, logs } = setUp({ update });
    const info = vi.spyOn(toast, "info");
    await runMenuUpdateCheck();
    expect(info).toHaveBeenCalledWith(fixedEnglish("Update Available: Version 0.2.0 is available"), undefined);
    expect(host.messages).toEqual([]);
    expect(host.callsOf("shell:update_install")).toEqual([]);
    expect(logs.records[0]).toEqual({ level: "info", message: "Check for Updates menu item clicked" });
  });

  it("says Up to Date when there is no update", async () => {
    setUp({ update: null });
    const success = vi.spyOn(toast, "success");
    await runMenuUpdateCheck();
    expect(success).toHaveBeenCalledWith(fixedEnglish("Up to Date: You are running the latest version"), undefined);
  });

  it("shows Update Check Failed when the check throws", async () => {
    const { logs } = setUp({ failures: { "shell:update_check": "network unreachable" } });
    const error = vi.spyOn(toast, "error");
    await runMenuUpdateCheck();
    expect(error).toHaveBeenCalledWith(fixedEnglish("Update Check Failed: Could not check for updates"), undefined);
    expect(logs.find("Update check failed")).toMatchObject({
      level: "error",
      context: { error: "network unreachable" },
    });
  });

  it("runs on its own while an automatic check is waiting for the user", async () => {
    const { host } = setUp({ update, confirmAnswers: [false] });
    host.pause("shell:message");
    const info = vi.spyOn(toast, "info");
    const automatic = runAutomaticUpdateCheck();
    await vi.waitFor(() => expect(host.callsOf("shell:message")).toHaveLength(1));
    await runMenuUpdateCheck();
    expect(info).toHaveBeenCalledWith(fixedEnglish("Update Available: Version 0.2.0 is available"), undefined);
    host.resume("shell:message");
    await automatic;
    expect(host.callsOf("shell:update_install")).toEqual([]);
  });
});
