// The page-side cost of one feed frame after the copy out of the video frame: plain versus mirrored,
// exact size versus stretched from the processed stream's 640 x 360. The anchor is a plain copy of the
// same 3686400 bytes. Run: npx vitest bench src/studio/feed
import { bench, describe } from "vitest";
import { FRAME_BYTES, FrameReader, type Surface2D, type VideoFrameFactory } from "./frameReader";

function frames(width: number, height: number): VideoFrameFactory {
  const picture = new Uint8Array(width * height * 4).map((_value, index) => index % 251);
  return () => ({
    format: "BGRA",
    displayWidth: width,
    displayHeight: height,
    copyTo: (destination: AllowSharedBufferSource) => {
      new Uint8Array(destination as ArrayBuffer).set(picture);
      return Promise.resolve([{ offset: 0, stride: width * 4 }]);
    },
    close: () => undefined,
  });
}

const surface = {} as Surface2D;
const anchorFrom = new Uint8Array(FRAME_BYTES).fill(7);
const anchorTo = new Uint8Array(FRAME_BYTES);

describe("feed frame", () => {
  const exact = new FrameReader(surface, frames(1280, 720));
  const small = new FrameReader(surface, frames(640, 360));
  const video = (width: number, height: number) => ({ videoWidth: width, videoHeight: height }) as HTMLVideoElement;

  bench("anchor: copy 3686400 bytes", () => {
    anchorTo.set(anchorFrom);
  });
  bench("1280x720 plain", async () => {
    await exact.read(video(1280, 720), false);
  });
  bench("1280x720 mirrored", async () => {
    await exact.read(video(1280, 720), true);
  });
  bench("640x360 stretched", async () => {
    await small.read(video(640, 360), false);
  });
  bench("640x360 stretched, mirrored", async () => {
    await small.read(video(640, 360), true);
  });
});
