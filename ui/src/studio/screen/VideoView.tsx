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
