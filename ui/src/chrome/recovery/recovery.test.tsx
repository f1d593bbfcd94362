import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { installFakeHost } from "../../testing/fakeHost.js";
import { captureLogs } from "../../testing/logs";
import type { RecoveryError } from "../../studio/runtime/commands";
import { setLanguage } from "../i18n/i18n";
import { CrashBoundary } from "./CrashBoundary";
import { cleanupRecoveryFiles, recoveryErrorText, saveCrashState, saveRecoveryData } from "./recovery";

describe("recoveryErrorText", () => {
  it.each<[RecoveryError, string]>([
    [{ type: "FileNotFound" }, "File not found"],
    [{ type: "ValidationError", message: "Filename cannot be empty" }, "Validation error: Filename cannot be empty"],
    [{ type: "DataTooLarge", max_bytes: 10485760 }, "Data too large (max 10485760 bytes)"],
    [{ type: "IoError", message: "disk full" }, "IO error: disk full"],
    [{ type: "ParseError", message: "EOF" }, "Parse error: EOF"],
  ])("%j reads %s", (error, text) => {
    expect(recoveryErrorText(error)).toBe(text);
  });
});

describe("saveRecoveryData", () => {
  it("logs the data's type name and the success unless silent", async () => {
    installFakeHost();
    const logs = captureLogs();
    await saveRecoveryData("backup_2", "text");
    await saveRecoveryData("backup_3", { a: 1 }, { silent: true });
    expect(logs.records.map((record) => [record.message, record.context])).toEqual([
      ["Saving emergency data", { filename: "backup_2", dataType: "string" }],
      ["Emergency data saved successfully", { filename: "backup_2" }],
      ["Saving emergency data", { filename: "backup_3", dataType: "object" }],
    ]);
  });

  it("throws the recovery error text when the host refuses", async () => {
    const host = installFakeHost();
    host.fail("save_emergency_data", { type: "DataTooLarge", max_bytes: 10485760 });
    const logs = captureLogs();
    await expect(saveRecoveryData("big", "x")).rejects.toThrow("Data too large (max 10485760 bytes)");
    expect(logs.find("Failed to save emergency data")).toMatchObject({ level: "error" });
  });
});

describe("cleanupRecoveryFiles", () => {
  it.each([
    [0, "debug", "No old recovery files to clean up", undefined],
    [3, "info", "Cleaned up old recovery files", { removedCount: 3 }],
  ] as const)("with %i removed logs %s %s", async (count, level, message, context) => {
    installFakeHost({ oldRecoveryFiles: count });
    const logs = captureLogs();
    expect(await cleanupRecoveryFiles()).toBe(count);
    expect(logs.records.at(-1)).toEqual({ level, message, context });
    expect(logs.records[0].message).toBe("Starting recovery file cleanup");
  });

  it("throws with the recovery error text on failure", async () => {
    const host = installFakeHost();
    host.fail("cleanup_old_recovery_files", { type: "IoError", message: "permission denied" });
    const logs = captureLogs();
    await expect(cleanupRecoveryFiles()).rejects.toThrow("IO error: permission denied");
    expect(logs.has("error", "Failed to cleanup old recovery files")).toBe(true);
  });
});

describe("saveCrashState", () => {
  it("never throws: a refused save is logged", async () => {
    const host = installFakeHost();
    host.fail("save_emergency_data", { type: "IoError", message: "read-only" });
    const logs = captureLogs();
    await expect(
      saveCrashState({ url: "u", userAgent: "a", timestamp: "t" }, { error: "e", stack: "s" }),
    ).resolves.toBeUndefined();
    expect(logs.has("error", "Failed to save crash state")).toBe(true);
  });
});

let broken = true;
function Workspace() {
  if (broken) throw new Error("workspace exploded");
  return <p>workspace ok</p>;
}

function ThrowsWithoutStack(): never {
  throw { message: "not an Error" };
}

const crashFiles = (host: ReturnType<typeof installFakeHost>) =>
  Object.entries(host.state.recovery).filter(([name]) => /^crash-\d+$/.test(name));

describe("CrashBoundary", () => {
  it("shows the recovery screen and writes one crash file with the exact content", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = installFakeHost();
    const logs = captureLogs();
    const before = Date.now();
    broken = true;
    render(
      <CrashBoundary>
        <Workspace />
      </CrashBoundary>,
    );
    expect(screen.getByRole("heading", { name: "Something went wrong" })).toBeInTheDocument();
    expect(
      screen.getByText("The application encountered an unexpected error. Your data has been saved automatically."),
    ).toBeInTheDocument();
    await waitFor(() => expect(crashFiles(host)).toHaveLength(1));

    const [[name, content]] = crashFiles(host) as [[string, Record<string, unknown>]];
    const millis = Number(name.slice("crash-".length));
    expect(millis).toBeGreaterThanOrEqual(before);
    expect(content).toEqual({
      timestamp: millis,
      state: { url: window.location.href, userAgent: navigator.userAgent, timestamp: expect.any(String) },
      crashInfo: {
        error: "workspace exploded",
        stack: expect.stringContaining("workspace exploded"),
        componentStack: expect.stringContaining("Workspace"),
      },
      userAgent: navigator.userAgent,
      url: window.location.href,
    });
    expect(new Date((content.state as { timestamp: string }).timestamp).toISOString()).toBe(
      (content.state as { timestamp: string }).timestamp,
    );
    expect(logs.find("Application crashed")).toMatchObject({
      level: "error",
      context: { message: "workspace exploded" },
    });
    expect(logs.find("Crash state saved")?.context).toEqual({ filename: name, timestamp: millis });
  });

  it("records 'No stack trace available' when the thrown value has no stack", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = installFakeHost();
    render(
      <CrashBoundary>
        <ThrowsWithoutStack />
      </CrashBoundary>,
    );
    await waitFor(() => expect(crashFiles(host)).toHaveLength(1));
    const crashInfo = (crashFiles(host)[0][1] as { crashInfo: { error: string; stack: string } }).crashInfo;
    expect(crashInfo.stack).toBe("No stack trace available");
    expect(crashInfo.error).toBe("not an Error");
  });

  it.each([
    ["a text", "render broke", "render broke"],
    ["a number", 42, "42"],
    ["an object without a message", { code: 7 }, '{"code":7}'],
  ])("records %s thrown while rendering as readable text", async (_what, thrown, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = installFakeHost();
    const Throws = (): never => {
      throw thrown;
    };
    render(
      <CrashBoundary>
        <Throws />
      </CrashBoundary>,
    );
    await waitFor(() => expect(crashFiles(host)).toHaveLength(1));
    expect((crashFiles(host)[0][1] as { crashInfo: { error: string } }).crashInfo.error).toBe(text);
  });

  it("in a right-to-left page the fixed English screen keeps left-to-right and takes the focus", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installFakeHost();
    await setLanguage("ar");
    broken = true;
    render(
      <CrashBoundary>
        <Workspace />
      </CrashBoundary>,
    );
    const screenRoot = screen.getByRole("alert");
    expect(document.documentElement.dir).toBe("rtl");
    expect(screenRoot).toHaveAttribute("dir", "ltr");
    expect(screenRoot).toHaveAttribute("lang", "en");
    expect(screenRoot).toHaveFocus();
  });

  it("Try Again renders the page anew; a fault still present writes a second crash file", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = installFakeHost();
    const user = userEvent.setup();
    broken = true;
    render(
      <CrashBoundary>
        <Workspace />
      </CrashBoundary>,
    );
    await waitFor(() => expect(crashFiles(host)).toHaveLength(1));
    // Crash files are named by the millisecond; make sure the next crash has its own.
    await new Promise((next) => setTimeout(next, 2));
    await user.click(screen.getByRole("button", { name: "Try Again" }));
    expect(screen.getByRole("heading", { name: "Something went wrong" })).toBeInTheDocument();
    await waitFor(() => expect(crashFiles(host)).toHaveLength(2));

    broken = false;
    await user.click(screen.getByRole("button", { name: "Try Again" }));
    expect(screen.getByText("workspace ok")).toBeInTheDocument();
    expect(crashFiles(host)).toHaveLength(2);
  });

  it("Reload Application reloads the page", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installFakeHost();
    const reload = vi.fn();
    vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, reload, href: "http://x/" });
    broken = true;
    render(
      <CrashBoundary>
        <Workspace />
      </CrashBoundary>,
    );
    await userEvent.setup().click(screen.getByRole("button", { name: "Reload Application" }));
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("still shows the recovery screen when the crash file cannot be saved", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const host = installFakeHost();
    host.fail("save_emergency_data", { type: "IoError", message: "disk full" });
    const logs = captureLogs();
    broken = true;
    render(
      <CrashBoundary>
        <Workspace />
      </CrashBoundary>,
    );
    expect(screen.getByRole("heading", { name: "Something went wrong" })).toBeInTheDocument();
    await waitFor(() => expect(logs.has("error", "Failed to save crash state")).toBe(true));
  });
});
