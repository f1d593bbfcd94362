// What the studio had open, kept so that a page loaded again after the web view's process ended
// comes back as it was. The page keeps the record itself (it alone knows its state) in its session
// storage, which the web view keeps for this window across a web process that ends and is dropped
// with the window; the host only marks the one document loaded after such an end
// (`__MIRELVANTA_VIEW_RESTARTED__`), so a new start never restores anything. Nothing secret is
// kept: a device id, the choices and whether the camera and the session were on.
import type { Effect } from "../session";

export interface ViewRecord {
  cameraOpen: boolean;
  /** The camera's device id while open, so that the same camera opens again. */
  deviceId: string | null;
  /** A session was starting or live. */
  live: boolean;
  effect: Effect;
  referenceId: string;
  mirrored: boolean;
}

export const VIEW_RECORD_KEY = "mirelvanta.studio.view";

const effects: readonly Effect[] = ["faceSwap", "restyle", "tryOn"];

declare global {
  interface Window {
    __MIRELVANTA_VIEW_RESTARTED__?: boolean;
  }
}

/** True in the document the host loaded again after the web view's process ended. */
export function viewRestarted(): boolean {
  return typeof window !== "undefined" && window.__MIRELVANTA_VIEW_RESTARTED__ === true;
}

export function viewStorage(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.sessionStorage;
  } catch {
    return null;
  }
}

/** The record, or null when there is none or it is not one this version wrote. */
export function readViewRecord(storage: Storage | null): ViewRecord | null {
  let value: unknown;
  try {
    const text = storage?.getItem(VIEW_RECORD_KEY);
    if (!text) return null;
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null) return null;
  const r = value as Record<string, unknown>;
  if (typeof r.cameraOpen !== "boolean" || typeof r.live !== "boolean" || typeof r.mirrored !== "boolean") return null;
  if (r.deviceId !== null && typeof r.deviceId !== "string") return null;
  if (typeof r.referenceId !== "string" || !effects.includes(r.effect as Effect)) return null;
  return {
    cameraOpen: r.cameraOpen,
    deviceId: r.deviceId,
    live: r.live,
    effect: r.effect as Effect,
    referenceId: r.referenceId,
    mirrored: r.mirrored,
  };
}

export function writeViewRecord(storage: Storage | null, record: ViewRecord): void {
  try {
    storage?.setItem(VIEW_RECORD_KEY, JSON.stringify(record));
  } catch {
    // A full or refused storage only loses the restore, never the studio.
  }
}

const RESTORES_KEY = "mirelvanta.studio.restores";
/** Restores in a row whose page ended again before they were done; past this the user takes over. */
export const MAX_RESTORES_IN_A_ROW = 3;

/**
 * Whether this page may restore, counted as begun: a restore that keeps ending the web view's
 * process (a camera that crashes it each time) must not reload and reopen forever.
 */
export function beginRestore(storage: Storage | null): boolean {
  try {
    const begun = Number(storage?.getItem(RESTORES_KEY) ?? 0);
    if (Number.isFinite(begun) && begun >= MAX_RESTORES_IN_A_ROW) return false;
    storage?.setItem(RESTORES_KEY, String((Number.isFinite(begun) ? begun : 0) + 1));
  } catch {
    // Without storage there is no record either.
  }
  return true;
}

/** The restore got through: the count of restores in a row starts again. */
export function endRestore(storage: Storage | null): void {
  try {
    storage?.removeItem(RESTORES_KEY);
  } catch {
    // Nothing to do.
  }
}

export type RestoreStep = "openCamera" | "start" | "wait" | "done";

export interface RestoreProgress {
  cameraAsked: boolean;
  startAsked: boolean;
}

export interface RestoreInputs {
  captureStatus: "idle" | "opening" | "live";
  /** Signed in, a usable model, the camera open: the Start button's own condition. */
  canStart: boolean;
  /** The references listed now: the user's own picture is not kept, so it is not listed again. */
  referenceIds: readonly string[];
}

/** The next thing the restore does: the same steps the user's clicks take, in their order. */
export function nextRestoreStep(record: ViewRecord, progress: RestoreProgress, inputs: RestoreInputs): RestoreStep {
  if (!record.cameraOpen) return "done";
  if (!progress.cameraAsked) return "openCamera";
  if (inputs.captureStatus === "opening") return "wait";
  // The camera did not open again: its error shows as after a click, and nothing more is started.
  if (inputs.captureStatus === "idle") return "done";
  if (!record.live || !inputs.referenceIds.includes(record.referenceId) || progress.startAsked) return "done";
  return inputs.canStart ? "start" : "wait";
}
