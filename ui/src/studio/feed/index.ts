export { FRAME_BYTES, FRAME_HEIGHT, FRAME_RATE, FRAME_WIDTH, FrameReader, mirrorRows } from "./frameReader";
export { useVirtualCameraFeed, useVirtualCameraStatus } from "./hooks";
export { STATUS_POLL_MS, followVirtualCameraStatus } from "./statusFollower";
export {
  FRAME_FAILURE_LIMIT,
  browserFeedEnvironment,
  feedFrameStats,
  postFrame,
  runFeedLoop,
  startVirtualCameraOutput,
  stopVirtualCameraOutput,
  type FeedEnvironment,
  type FeedFrameStats,
  type FeedStatus,
} from "./virtualCameraFeed";
