import { useEffect, useState, useSyncExternalStore } from "react";
import { CaptureController, type CaptureState, type MediaDevicesLike } from "./captureController";

export interface CameraCapture extends CaptureState {
  start: (preferredDeviceId?: string | null) => void;
  stop: () => void;
  failPlayback: () => void;
}

const browserDevices = () => (typeof navigator === "undefined" ? undefined : navigator.mediaDevices);

/** One capture controller per owning element; its tracks stop when the element goes away. */
export function useCameraCapture(devices: () => MediaDevicesLike | undefined = browserDevices): CameraCapture {
  const [controller] = useState(() => new CaptureController(devices));
  useEffect(() => () => controller.dispose(), [controller]);
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  return { ...state, start: controller.start, stop: controller.stop, failPlayback: controller.failPlayback };
}
