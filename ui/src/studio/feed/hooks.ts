import { useEffect, useRef, useState } from "react";
import type { VirtualCameraStatus } from "../runtime/commands";
import { isInsideHost } from "../runtime/hostBridge";
import { followVirtualCameraStatus } from "./statusFollower";
import { browserFeedEnvironment, runFeedLoop, type FeedEnvironment, type FeedStatus } from "./virtualCameraFeed";

/**
 * Feeds `stream` to the virtual camera while `enabled` (the screen enables it exactly while
 * processing is live). The status belongs to this stream: any other stream, or disabled, reads idle.
 */
export function useVirtualCameraFeed(
  stream: MediaStream | null,
  enabled: boolean,
  mirrored: boolean,
  environment: FeedEnvironment = browserFeedEnvironment,
): FeedStatus {
  const mirroredRef = useRef(mirrored);
  useEffect(() => {
    mirroredRef.current = mirrored;
  }, [mirrored]);
  const [reported, setReported] = useState<{ stream: MediaStream | null; status: FeedStatus }>({
    stream: null,
    status: "idle",
  });
  useEffect(() => {
    if (!enabled || !stream) return;
    return runFeedLoop({
      stream,
      isMirrored: () => mirroredRef.current,
      report: (status) => setReported({ stream, status }),
      environment,
    });
  }, [stream, enabled, environment]);
  return enabled && stream && reported.stream === stream ? reported.status : "idle";
}

/** The latest virtual camera status, or null until one arrives; not followed outside the host. */
export function useVirtualCameraStatus(): VirtualCameraStatus | null {
  const [status, setStatus] = useState<VirtualCameraStatus | null>(null);
  useEffect(() => {
    if (!isInsideHost()) return;
    return followVirtualCameraStatus(setStatus);
  }, []);
  return status;
}
