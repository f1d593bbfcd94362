// Keeps the view record current and, in a page loaded again after the web view's process ended,
// brings the studio back through the controls' own actions (viewRestore.ts says where the record lives).
import { useEffect, useRef, useState } from "react";
import {
  beginRestore,
  endRestore,
  nextRestoreStep,
  readViewRecord,
  viewRestarted,
  viewStorage,
  writeViewRecord,
  type RestoreInputs,
  type ViewRecord,
} from "./viewRestore";

export interface RestoreActions {
  /** Puts the recorded effect, reference and mirror back, as choosing them while idle does. */
  applyChoices: (record: ViewRecord) => void;
  openCamera: (deviceId: string | null) => void;
  start: () => void;
}

/** How long a restore waits for sign-in and the model before it leaves the rest to the user. */
export const RESTORE_GIVE_UP_MS = 60000;

export interface ViewRestoreOptions {
  storage?: Storage | null;
  restarted?: boolean;
}

/** Whether the notice that the view restarted is shown (true in the restarted page until dismissed by time). */
export function useViewRestore(
  current: ViewRecord,
  inputs: RestoreInputs,
  actions: RestoreActions,
  { storage = viewStorage(), restarted = viewRestarted() }: ViewRestoreOptions = {},
): boolean {
  const [pending, setPending] = useState<ViewRecord | null>(() => {
    const record = restarted ? readViewRecord(storage) : null;
    return record && beginRestore(storage) ? record : null;
  });
  const [noticeShown, setNoticeShown] = useState(restarted);
  const progress = useRef({ cameraAsked: false, startAsked: false, choicesApplied: false });
  const latestActions = useRef(actions);
  useEffect(() => {
    latestActions.current = actions;
  });

  useEffect(() => {
    if (!noticeShown) return;
    const timer = setTimeout(() => setNoticeShown(false), 15000);
    return () => clearTimeout(timer);
  }, [noticeShown]);

  useEffect(() => {
    if (!pending) return;
    const timer = setTimeout(() => setPending(null), RESTORE_GIVE_UP_MS);
    return () => clearTimeout(timer);
  }, [pending]);

  const { captureStatus, canStart } = inputs;
  const referenceIds = inputs.referenceIds.join("\n");
  useEffect(() => {
    if (!pending) return;
    if (!progress.current.choicesApplied) {
      progress.current.choicesApplied = true;
      latestActions.current.applyChoices(pending);
    }
    const step = nextRestoreStep(pending, progress.current, {
      captureStatus,
      canStart,
      referenceIds: referenceIds.split("\n"),
    });
    if (step === "openCamera") {
      progress.current.cameraAsked = true;
      latestActions.current.openCamera(pending.deviceId);
    } else if (step === "start") {
      progress.current.startAsked = true;
      latestActions.current.start();
    } else if (step === "done") {
      endRestore(storage);
      setPending(null);
    }
  }, [pending, storage, captureStatus, canStart, referenceIds]);

  // The record follows the studio, except while a restore still needs what it says.
  const { cameraOpen, deviceId, live, effect, referenceId, mirrored } = current;
  useEffect(() => {
    if (pending) return;
    writeViewRecord(storage, { cameraOpen, deviceId, live, effect, referenceId, mirrored });
  }, [pending, storage, cameraOpen, deviceId, live, effect, referenceId, mirrored]);

  return noticeShown;
}
