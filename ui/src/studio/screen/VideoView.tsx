import { useEffect, useRef } from "react";

/** A muted inline video of a stream, fitted whole inside its box; reports when it cannot play. */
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
  const failed = useRef(onPlaybackFailed);
  useEffect(() => {
    failed.current = onPlaybackFailed;
  }, [onPlaybackFailed]);

  useEffect(() => {
    const element = video.current;
    if (!element) return;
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
  }, [stream]);

  return (
    <video
      ref={video}
      aria-label={label}
      muted
      playsInline
      autoPlay
      onError={() => failed.current()}
      className="absolute inset-0 size-full object-contain"
      style={mirrored ? { transform: "scaleX(-1)" } : undefined}
    />
  );
}

/**
 * A stream shown through a canvas at the size it is displayed, redrawn at most `fps` times a second
 * and only when the stream has a new frame. Without a GPU the web view composites every frame of a
 * playing video in software; a small, slower canvas costs a fraction of that.
 */
export function SampledVideoView({
  stream,
  label,
  fps,
  onPlaybackFailed,
}: {
  stream: MediaStream;
  label: string;
  fps: number;
  onPlaybackFailed: () => void;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const failed = useRef(onPlaybackFailed);
  useEffect(() => {
    failed.current = onPlaybackFailed;
  }, [onPlaybackFailed]);

  useEffect(() => {
    const target = canvas.current;
    // Kept in memory (not a GPU surface): only a small picture is uploaded per drawn frame.
    const context = target?.getContext("2d", { willReadFrequently: true });
    if (!target || !context) return;
    // Never in the document, so never composited itself; a detached playing element still decodes.
    const video = document.createElement("video");
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    let current = true;
    video.onerror = () => {
      if (current) failed.current();
    };
    video.play()?.catch((error: unknown) => {
      if (current && !(error instanceof DOMException && error.name === "AbortError")) failed.current();
    });

    let size = { width: 0, height: 0 };
    let drawn = -1;
    const resize = new ResizeObserver(() => {
      const ratio = window.devicePixelRatio || 1;
      size = { width: Math.round(target.clientWidth * ratio), height: Math.round(target.clientHeight * ratio) };
      drawn = -1;
    });
    resize.observe(target);
    const draw = () => {
      const { videoWidth, videoHeight } = video;
      if (video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA || !videoWidth || !videoHeight) return;
      if (size.width === 0 || size.height === 0 || video.currentTime === drawn) return;
      drawn = video.currentTime;
      if (target.width !== size.width || target.height !== size.height) {
        target.width = size.width;
        target.height = size.height;
      } else {
        context.clearRect(0, 0, target.width, target.height);
      }
      // Fitted whole inside the box, like a video's object-fit: contain.
      const scale = Math.min(target.width / videoWidth, target.height / videoHeight);
      const width = videoWidth * scale;
      const height = videoHeight * scale;
      context.drawImage(video, (target.width - width) / 2, (target.height - height) / 2, width, height);
    };
    const timer = setInterval(draw, 1000 / fps);
    return () => {
      current = false;
      clearInterval(timer);
      resize.disconnect();
      video.onerror = null;
      video.pause();
      video.srcObject = null;
    };
  }, [stream, fps]);

  return <canvas ref={canvas} role="img" aria-label={label} className="absolute inset-0 size-full" />;
}
