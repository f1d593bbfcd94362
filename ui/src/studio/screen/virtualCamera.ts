// The virtual camera feed and status follower the screen uses.
export { useVirtualCameraFeed, useVirtualCameraStatus } from "../feed";
