import { describe, expect, it } from "vitest";
import type { VirtualCameraStatus } from "../runtime/commands";
import type { RealtimeModel } from "../service";
import type { ProcessingStatus } from "../session";
import { applyChoice, creditRateText, isLocked, noticeLines, outputErrorKind, startHint } from "./rules";

const t = (key: string, values?: Record<string, unknown>) => (values ? `${key}${JSON.stringify(values)}` : key);
const model: RealtimeModel = {
  id: "m",
  name: "M",
  provider: "xmax",
  mode: "client-token",
  creditsPerSecond: 1.5,
  available: true,
  billingEnabled: true,
};

describe("studio rules", () => {
  it.each<[ProcessingStatus, boolean, boolean, boolean]>([
    ["idle", false, false, false],
    ["processing", false, false, true],
    ["processing", true, false, true],
    ["live", true, false, false],
    ["live", false, false, true],
    ["live", true, true, true],
    ["stopping", true, false, true],
    ["stopFailed", false, false, true],
  ])("status %s, updates %s, updating %s: locked %s", (status, canUpdate, updating, locked) => {
    expect(isLocked(status, canUpdate, updating)).toBe(locked);
  });

  it.each([
    [false, null, "signIn"],
    [false, model, "signIn"],
    [true, null, "modelUnavailable"],
    [true, model, "ready"],
  ] as const)("signed in %s with model %j: hint %s", (signedIn, chosen, hint) => {
    expect(startHint(signedIn, chosen)).toBe(hint);
  });

  it.each([
    ["processingFailed", "busy", true, "processingFailed"],
    [null, "busy", true, null],
    [null, "busy", false, "busy"],
    ["insufficientCredits", "busy", false, "insufficientCredits"],
  ] as const)("processing %s, capture %s, controls shown %s: %s", (processing, capture, shown, shownKind) => {
    expect(outputErrorKind(processing, capture, shown)).toBe(shownKind);
  });

  it.each<[VirtualCameraStatus | null, boolean, boolean, boolean, string[]]>([
    [null, false, false, false, []],
    [{ state: "installed", detail: null }, true, false, false, []],
    [{ state: "notInstalled", detail: null }, false, false, false, ["studio.virtualCamera.notInstalled"]],
    [{ state: "awaitingApproval", detail: "Approve it" }, false, false, false, ["Approve it"]],
    [
      { state: "error", detail: null },
      false,
      false,
      false,
      ["studio.virtualCamera.startupError studio.virtualCamera.unknownError"],
    ],
    [{ state: "error", detail: "no device" }, false, false, false, ["studio.virtualCamera.startupError no device"]],
    // Context and feed failures only count while there is an output stream.
    [null, false, true, true, []],
    [
      { state: "notInstalled", detail: "not yet" },
      true,
      true,
      true,
      ["not yet", "studio.contextUpdateError", "studio.virtualCamera.outputFailed"],
    ],
  ])("status %j, output %s, context error %s, feed error %s: lines %j", (status, output, context, feed, lines) => {
    expect(noticeLines(t, status, output, context, feed)).toEqual(lines);
  });

  it("shows the credit rate only for billed models", () => {
    expect(creditRateText(t, model, "en")).toBe('studio.creditRate{"rate":"1.5"}');
    expect(creditRateText(t, { ...model, billingEnabled: false }, "en")).toBe("—");
    expect(creditRateText(t, null, "en")).toBe("—");
  });

  it.each([
    { rate: 0.125, language: "en", shown: "0.125" },
    { rate: 0.0625, language: "en", shown: "0.0625" },
    { rate: 1 / 3, language: "en", shown: "0.3333333333333333" },
    { rate: 2, language: "en", shown: "2" },
    { rate: 1234.5, language: "en", shown: "1,234.5" },
    { rate: 0.125, language: "fr", shown: "0,125" },
  ])("shows the model's rate $rate as $shown in $language, unrounded", ({ rate, language, shown }) => {
    expect(creditRateText(t, { ...model, creditsPerSecond: rate }, language)).toBe(
      `studio.creditRate${JSON.stringify({ rate: shown })}`,
    );
  });

  it.each<[ProcessingStatus, boolean | "throws", boolean, number]>([
    ["idle", true, true, 0],
    ["live", true, true, 1],
    ["live", false, false, 1],
    ["live", "throws", false, 1],
    ["processing", true, false, 0],
    ["stopping", true, false, 0],
    ["stopFailed", true, false, 0],
  ])(
    "a choice while %s with update result %s is accepted: %s (%i updates)",
    async (status, result, accepted, updates) => {
      let sent = 0;
      const update = () => {
        sent += 1;
        return result === "throws" ? Promise.reject(new Error("x")) : Promise.resolve(result);
      };
      expect(await applyChoice(status, update)).toBe(accepted);
      expect(sent).toBe(updates);
    },
  );
});
