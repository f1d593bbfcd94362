import { useEffect, useMemo, useRef } from "react";
import { decodedFramesOf } from "../../realtime/decodedFrames";

/** Where a picture of `source` size sits fitted whole inside `box` (object-fit: contain). */
export function containRect(source: { width: number; height: number }, box: { width: number; height: number }) {
  const scale = Math.min(box.width / source.width, box.height / source.height);
  const width = source.width * scale;
  const height = source.height * scale;
  return { x: (box.width - width) / 2, y: (box.height - height) / 2, width, height };
}

const FALLBACK_FRAME_MS = 1000 / 30;

// Every view's new picture is drawn in one go, at most 30 times a second: each change on screen is a
// composite of the whole window in software GL, so the preview and the output drawn out of step
// would cost two composites where one shows both.
const DRAW_INTERVAL_MS = 1000 / 30;
// A display frame early still counts as on time (60 Hz frames are 16.7 ms apart).
const DRAW_SLACK_MS = 4;
const dirtyViews = new Set<() => void>();
let drawScheduled = false;
let lastDrawAt = -Infinity;

function drawDirtyViews(now: number) {
  const since = now - lastDrawAt;
  if (since >= 0 && since < DRAW_INTERVAL_MS - DRAW_SLACK_MS) {
    requestAnimationFrame(drawDirtyViews);
    return;
  }
  drawScheduled = false;
  lastDrawAt = now;
  const draws = [...dirtyViews];
  dirtyViews.clear();
  for (const draw of draws) draw();
}

/** Draws with the other views' next pictures (`draw` runs once however often it is asked for). */
function drawSoon(draw: () => void) {
  dirtyViews.add(draw);
  if (drawScheduled) return;
  drawScheduled = true;
  requestAnimationFrame(drawDirtyViews);
}

/**
 * A muted inline video of a stream, fitted whole inside its box; reports when it cannot play.
 *
 * The video itself is not displayed: each of its frames is drawn into a canvas of the box's size.
 * Without a GPU, WebKitGTK's web process spent about 40 ms (the preview) and 100 ms (the output) of
 * software GL per live frame presenting the playing video elements; drawn into 2D canvases kept off
 * the GPU, the studio's live path cost half the CPU (docs/desktop.md, the studio feed benchmark).
 * The SDK's processed stream is not played at all: its decoded pictures are drawn as they come.
 */
export function VideoView({
  stream,
  label,
  mirrored = false,
  onPlaybackFailed,
}: {
  stream: MediaStream;
  label: string;
  mirrored?: boolean;
  onPlaybackFailed: () => void;
}) {
  const video = useRef<HTMLVideoElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const failed = useRef(onPlaybackFailed);
  const decoded = useMemo(() => decodedFramesOf(stream), [stream]);
  useEffect(() => {
    failed.current = onPlaybackFailed;
  }, [onPlaybackFailed]);

  useEffect(() => {
    const element = video.current;
    if (!element || decoded) return;
    element.srcObject = stream;
    let current = true;
    // A play() that is interrupted by the next stream is not a failure of this one.
    element.play()?.catch((error: unknown) => {
      if (current && !(error instanceof DOMException && error.name === "AbortError")) failed.current();
    });
    return () => {
      current = false;
      element.srcObject = null;
    };
  }, [stream, decoded]);

  useEffect(() => {
    const element = video.current;
    const target = canvas.current;
    const context = target?.getContext("2d");
    if ((!element && !decoded) || !target || !context) return;
    let size = { width: 0, height: 0 };
    let drawnTime = -1;
    const measure = () => {
      const ratio = window.devicePixelRatio || 1;
      size = { width: Math.round(target.clientWidth * ratio), height: Math.round(target.clientHeight * ratio) };
      drawnTime = -1;
    };
    measure();
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    resize?.observe(target);
    const picture = (): { image: CanvasImageSource; width: number; height: number } | null => {
      if (decoded) {
        return decoded.image && decoded.width && decoded.height
          ? { image: decoded.image, width: decoded.width, height: decoded.height }
          : null;
      }
      const { videoWidth, videoHeight } = element!;
      if (element!.readyState < HTMLMediaElement.HAVE_CURRENT_DATA || !videoWidth || !videoHeight) return null;
      drawnTime = element!.currentTime;
      return { image: element!, width: videoWidth, height: videoHeight };
    };
    const draw = () => {
      if (size.width === 0 || size.height === 0) return;
      const shown = picture();
      if (!shown) return;
      if (target.width !== size.width || target.height !== size.height) {
        target.width = size.width;
        target.height = size.height;
      }
      // The box's own colour around the picture, as the video showed it.
      context.clearRect(0, 0, target.width, target.height);
      const place = containRect(shown, target);
      context.drawImage(shown.image, place.x, place.y, place.width, place.height);
    };

    let stopped = false;
    let handle = 0;
    let timer: ReturnType<typeof setInterval> | undefined;
    let unsubscribe: (() => void) | null = null;
    if (decoded) {
      unsubscribe = decoded.subscribe(() => drawSoon(draw));
      drawSoon(draw);
    } else if (typeof element!.requestVideoFrameCallback === "function") {
      const onFrame = () => {
        if (stopped) return;
        drawSoon(draw);
        handle = element!.requestVideoFrameCallback(onFrame);
      };
      handle = element!.requestVideoFrameCallback(onFrame);
    } else {
      // Without frame callbacks: each new picture (the playback time moved) at the camera's rate.
      timer = setInterval(() => {
        if (element!.currentTime !== drawnTime) drawSoon(draw);
      }, FALLBACK_FRAME_MS);
    }
    return () => {
      stopped = true;
      dirtyViews.delete(draw);
      unsubscribe?.();
      if (handle && typeof element!.cancelVideoFrameCallback === "function") element!.cancelVideoFrameCallback(handle);
      clearInterval(timer);
      resize?.disconnect();
    };
  }, [stream, decoded]);

  return (
    <>
      {!decoded && (
        <video
          ref={video}
          aria-hidden="true"
          muted
          playsInline
          autoPlay
          onError={() => failed.current()}
          className="hidden"
        />
      )}
      <canvas
        ref={canvas}
        role="img"
        aria-label={label}
        className="absolute inset-0 size-full"
        style={mirrored ? { transform: "scaleX(-1)" } : undefined}
      />
    </>
  );
}
