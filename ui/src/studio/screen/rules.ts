// The rules that tie the studio's controllers together, kept apart from the drawing so that they
// can be read and tested as a table.
import type { CaptureErrorKind } from "../camera/captureController";
import type { VirtualCameraStatus } from "../runtime/commands";
import type { RealtimeModel } from "../service";
import type { ProcessingErrorKind, ProcessingStatus } from "../session";

export type StartHint = "signIn" | "modelUnavailable" | "ready";

export function startHint(signedIn: boolean, model: RealtimeModel | null): StartHint {
  if (!signedIn) return "signIn";
  return model ? "ready" : "modelUnavailable";
}

export function canStart(cameraOpen: boolean, signedIn: boolean, model: RealtimeModel | null): boolean {
  return cameraOpen && signedIn && model !== null;
}

/** Effect and reference are locked while connecting, stopping, during an update, or live without updates. */
export function isLocked(status: ProcessingStatus, canUpdateContext: boolean, contextUpdating: boolean): boolean {
  if (contextUpdating) return true;
  return !(status === "idle" || (status === "live" && canUpdateContext));
}

/** The output panel's error: the processing error, or the capture error when the controls are hidden. */
export function outputErrorKind(
  processingError: ProcessingErrorKind | null,
  captureError: CaptureErrorKind | null,
  controlsShown: boolean,
): ProcessingErrorKind | CaptureErrorKind | null {
  return processingError ?? (controlsShown ? null : captureError);
}

export type Translate = (key: string, values?: Record<string, unknown>) => string;

/** The notice box's lines, in their order; empty when no box is shown. */
export function noticeLines(
  t: Translate,
  status: VirtualCameraStatus | null,
  hasOutput: boolean,
  contextError: boolean,
  feedError: boolean,
  viewRestarted = false,
): string[] {
  const lines: string[] = [];
  if (viewRestarted) lines.push(t("studio.viewRestarted"));
  if (status && (status.state === "notInstalled" || status.state === "awaitingApproval")) {
    lines.push(status.detail || t(`studio.virtualCamera.${status.state}`));
  }
  if (status?.state === "error") {
    lines.push(`${t("studio.virtualCamera.startupError")} ${status.detail || t("studio.virtualCamera.unknownError")}`);
  }
  if (hasOutput && contextError) lines.push(t("studio.contextUpdateError"));
  if (hasOutput && feedError) lines.push(t("studio.virtualCamera.outputFailed"));
  return lines;
}

export function creditRateText(t: Translate, model: RealtimeModel | null, language: string): string {
  if (!model?.billingEnabled) return "—";
  // The model's own value (0.125 stays 0.125) in the language's separators: the number is formatted
  // as its shortest decimal form, and 20 fraction digits is the most that every web view accepts.
  const rate = new Intl.NumberFormat(language, { maximumFractionDigits: 20 }).format(model.creditsPerSecond);
  return t("studio.creditRate", { rate });
}

const outputStatusKeys: Record<ProcessingStatus, string> = {
  idle: "studio.idle",
  stopFailed: "studio.idle",
  processing: "studio.processing",
  live: "studio.live",
  stopping: "studio.stopping",
};

export const outputStatusKey = (status: ProcessingStatus) => outputStatusKeys[status];

/**
 * What a chosen effect or reference does: applied at once while idle, sent as a live update while
 * live (and applied only when it succeeded), refused otherwise.
 */
export async function applyChoice(status: ProcessingStatus, update: () => Promise<boolean>): Promise<boolean> {
  if (status === "idle") return true;
  if (status === "live") return update().catch(() => false);
  return false;
}
