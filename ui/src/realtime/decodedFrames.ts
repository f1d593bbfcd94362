// The SDK's processed pictures as it decodes them, found by the remote track that carries them. What
// shows or forwards that track (the output view, the virtual camera feed) can take every picture
// here: playing the track again in a video element costs a media pipeline per player, and a player
// presents only some of the pictures (25 of 30 a second on a loaded machine). Kept apart from the SDK
// so that the studio reaches it without loading the SDK's chunk.

export interface DecodedFrames {
  /** Pictures decoded so far: changes with every new one. */
  readonly count: number;
  /** The latest picture as an image for drawImage, or null before the first. */
  readonly image: CanvasImageSource | null;
  readonly width: number;
  readonly height: number;
  /** The latest picture's RGBA bytes, or null before the first. */
  readPixels(): ImageData | null;
  /** Calls `listener` after each new picture; returns the function that stops it. */
  subscribe(listener: () => void): () => void;
}

const byTrack = new WeakMap<MediaStreamTrack, DecodedFrames>();

export function registerDecodedFrames(track: MediaStreamTrack, frames: DecodedFrames): void {
  byTrack.set(track, frames);
}

/** The decoded pictures behind the stream's video track, or null when the SDK did not make it. */
export function decodedFramesOf(stream: MediaStream): DecodedFrames | null {
  const track = typeof stream.getVideoTracks === "function" ? stream.getVideoTracks()[0] : undefined;
  return (track && byTrack.get(track)) ?? null;
}
