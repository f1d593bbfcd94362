// The page side of the virtual camera: start the host's output, post one 1280 x 720 RGBA picture
// per new picture of the stream (each one the SDK decodes, or each frame a video of another stream
// presents) to the frame endpoint, and stop the output when the feed ends.
import { cameraCommandQueue } from "../runtime/cameraCommandQueue";
import {
  getVirtualCameraStatus,
  startVirtualCameraStream,
  stopVirtualCameraStream,
  unwrapResult,
} from "../runtime/commands";
import { frameEndpointUrl } from "../runtime/frameEndpoint";
import { type DecodedFrames, decodedFramesOf } from "../../realtime/decodedFrames";
import { logger } from "../runtime/logger";
import {
  FRAME_HEIGHT,
  FRAME_RATE,
  FRAME_WIDTH,
  FrameReader,
  type Surface2D,
  type VideoFrameFactory,
} from "./frameReader";

export type FeedStatus = "idle" | "starting" | "streaming" | "error";

/** Consecutive frame failures that end the feed. */
export const FRAME_FAILURE_LIMIT = 3;
const FALLBACK_FRAME_MS = 1000 / FRAME_RATE;

/** Starts the host's output; an output left running (by an earlier page) is stopped and started again once. */
export function startVirtualCameraOutput(): Promise<void> {
  return cameraCommandQueue.run(async () => {
    let result = await startVirtualCameraStream(FRAME_WIDTH, FRAME_HEIGHT, FRAME_RATE);
    if (result.status === "error" && result.error.kind === "invalidState") {
      const status = await getVirtualCameraStatus();
      if (status.status === "ok" && status.data.state === "streaming") {
        unwrapResult(await stopVirtualCameraStream());
        result = await startVirtualCameraStream(FRAME_WIDTH, FRAME_HEIGHT, FRAME_RATE);
      }
    }
    unwrapResult(result);
  });
}

export function stopVirtualCameraOutput(): Promise<void> {
  return cameraCommandQueue.run(async () => {
    unwrapResult(await stopVirtualCameraStream());
  });
}

/** Posts one picture. The body is copied when the request is made, so the buffer may be reused. */
export async function postFrame(bytes: ArrayBuffer): Promise<void> {
  const response = await fetch(frameEndpointUrl(), { method: "POST", body: bytes });
  if (!response.ok) throw new Error(`virtual camera rejected frame: ${response.status}`);
}

export interface FeedFrameStats {
  frames: number;
  failures: number;
  drawMs: number;
  readMs: number;
  postMs: number;
}

/** Running totals of every feed on the page, for measurements. */
export const feedFrameStats: FeedFrameStats = { frames: 0, failures: 0, drawMs: 0, readMs: 0, postMs: 0 };

/** Where a measuring page script (the studio feed benchmark) reads a copy of the totals. */
export const FEED_STATS_GLOBAL = "__MIRELVANTA_FEED_STATS__";
if (typeof window !== "undefined") {
  Object.defineProperty(window, FEED_STATS_GLOBAL, {
    value: (): FeedFrameStats => ({ ...feedFrameStats }),
    configurable: true,
  });
}

export interface FeedEnvironment {
  startOutput(): Promise<void>;
  stopOutput(): Promise<void>;
  postFrame(bytes: ArrayBuffer): Promise<void>;
  createVideo(): HTMLVideoElement;
  createSurface(): Surface2D | null;
  frameFactory?: VideoFrameFactory | null;
  /** The SDK's decoded pictures behind a stream, taken instead of playing it (default: the SDK's own). */
  decodedFrames?: (stream: MediaStream) => DecodedFrames | null;
}

function createSurface(): Surface2D | null {
  // Optimised for frequent pixel reads.
  if (typeof OffscreenCanvas !== "undefined") {
    return new OffscreenCanvas(FRAME_WIDTH, FRAME_HEIGHT).getContext("2d", { willReadFrequently: true });
  }
  const canvas = document.createElement("canvas");
  canvas.width = FRAME_WIDTH;
  canvas.height = FRAME_HEIGHT;
  return canvas.getContext("2d", { willReadFrequently: true });
}

export const browserFeedEnvironment: FeedEnvironment = {
  startOutput: startVirtualCameraOutput,
  stopOutput: stopVirtualCameraOutput,
  postFrame,
  createVideo: () => document.createElement("video"),
  createSurface,
};

export interface FeedLoopOptions {
  stream: MediaStream;
  /** Read afresh for every frame. */
  isMirrored: () => boolean;
  /** Status of this loop; never called once the loop has ended. */
  report: (status: FeedStatus) => void;
  environment?: FeedEnvironment;
}

/** Runs one feed for one stream; the returned function ends it (idempotent). */
export function runFeedLoop({ stream, isMirrored, report, environment = browserFeedEnvironment }: FeedLoopOptions) {
  let ended = false;
  let posting = false;
  let failures = 0;
  let frameHandle: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  // The SDK's own pictures when the stream is its remote track: each one as it is decoded, without a
  // second player of the track. Any other stream is played in a video that is never displayed.
  const decoded = (environment.decodedFrames ?? decodedFramesOf)(stream);
  let unsubscribe: (() => void) | null = null;
  let postedPicture = -1;
  let video: HTMLVideoElement | null = null;
  if (!decoded) {
    video = environment.createVideo();
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
  }
  const surface = environment.createSurface();

  const end = () => {
    if (ended) return;
    ended = true;
    if (video && frameHandle !== null && "cancelVideoFrameCallback" in video) {
      video.cancelVideoFrameCallback(frameHandle);
    }
    if (timer !== null) clearTimeout(timer);
    unsubscribe?.();
    unsubscribe = null;
    frameHandle = null;
    timer = null;
    if (video) {
      video.pause();
      video.srcObject = null;
    }
    environment
      .stopOutput()
      .catch((error: unknown) => logger.debug("Stopping the virtual camera output failed", { error }));
  };

  if (!surface) {
    logger.warn("Virtual camera sink disabled: 2D canvas unavailable");
    queueMicrotask(() => {
      if (!ended) report("error");
    });
    return end;
  }
  const reader = new FrameReader(
    surface,
    environment.frameFactory === undefined ? undefined : environment.frameFactory,
  );

  const schedule = () => {
    if (ended) return;
    if (decoded) {
      // A picture decoded during the last post goes next; otherwise the next one's arrival starts it.
      if (decoded.count !== postedPicture) void frame();
    } else if (video && "requestVideoFrameCallback" in video) {
      frameHandle = video.requestVideoFrameCallback(() => {
        frameHandle = null;
        void frame();
      });
    } else {
      timer = setTimeout(() => {
        timer = null;
        void frame();
      }, FALLBACK_FRAME_MS);
    }
  };

  const read = async (): Promise<ArrayBuffer | null> => {
    if (!decoded) return reader.read(video!, isMirrored());
    postedPicture = decoded.count;
    return reader.readPicture(decoded, isMirrored());
  };

  // Next frame only after this post: one post in flight, at the host's pace.
  const frame = async () => {
    if (ended || posting) return;
    posting = true;
    try {
      const bytes = await read();
      if (ended || !bytes) return;
      const postStarted = performance.now();
      await environment.postFrame(bytes);
      feedFrameStats.frames += 1;
      feedFrameStats.drawMs += reader.timings.drawMs;
      feedFrameStats.readMs += reader.timings.readMs;
      feedFrameStats.postMs += performance.now() - postStarted;
      failures = 0;
    } catch (error) {
      if (ended) return;
      failures += 1;
      feedFrameStats.failures += 1;
      if (failures >= FRAME_FAILURE_LIMIT) {
        logger.warn("Virtual camera frame transport failed repeatedly", { error });
        report("error");
        end();
        return;
      }
    } finally {
      posting = false;
    }
    schedule();
  };

  const fail = (error: unknown) => {
    if (ended) return;
    logger.warn("Virtual camera stream unavailable", { error });
    report("error");
    end();
  };

  report("starting");
  environment.startOutput().then(() => {
    if (ended) return;
    if (decoded) {
      report("streaming");
      unsubscribe = decoded.subscribe(() => void frame());
      schedule();
      return;
    }
    video!.play().then(() => {
      if (ended) return;
      report("streaming");
      schedule();
    }, fail);
  }, fail);
  return end;
}
