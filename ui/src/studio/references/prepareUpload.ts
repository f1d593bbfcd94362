// A user picture goes to the service only when a session needs a public URL for it, shrunk to the
// service's limit when it is larger.
import { uploadImage } from "../service";

export const MAX_UPLOAD_BYTES = 3145728;
export const SHRINK_LIMITS = [2048, 1536, 1024] as const;
export const JPEG_QUALITY = 0.85;

export interface DecodedPicture {
  width: number;
  height: number;
  close(): void;
}

export interface PictureTools<P extends DecodedPicture = DecodedPicture> {
  decode(blob: Blob): Promise<P>;
  /** Draws the picture at the size and encodes it as JPEG; fails "Reference processing unavailable" without a 2D context. */
  encodeJpeg(picture: P, width: number, height: number, quality: number): Promise<Blob>;
}

export const browserPictureTools: PictureTools<ImageBitmap> = {
  decode: (blob) => createImageBitmap(blob),
  encodeJpeg: async (picture, width, height, quality) => {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    if (!context) throw new Error("Reference processing unavailable");
    context.drawImage(picture, 0, 0, width, height);
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/jpeg", quality));
    if (!blob) throw new Error("Reference processing unavailable");
    return blob;
  },
};

/** The picture as it may be sent: unchanged when small enough, else the first JPEG step that fits. */
export async function shrinkReference<P extends DecodedPicture>(
  image: Blob,
  signal: AbortSignal,
  tools: PictureTools<P>,
): Promise<Blob> {
  if (image.size <= MAX_UPLOAD_BYTES) return image;
  const picture = await tools.decode(image);
  try {
    const longer = Math.max(picture.width, picture.height);
    for (const limit of SHRINK_LIMITS) {
      signal.throwIfAborted();
      const scale = Math.min(1, limit / longer);
      const width = Math.max(1, Math.round(picture.width * scale));
      const height = Math.max(1, Math.round(picture.height * scale));
      const encoded = await tools.encodeJpeg(picture, width, height, JPEG_QUALITY);
      if (encoded.size <= MAX_UPLOAD_BYTES) return encoded;
    }
    throw new Error("Reference image too large");
  } finally {
    picture.close();
  }
}

export interface UploadDependencies {
  fetchLocal: (url: string, signal: AbortSignal) => Promise<Response>;
  pictures: PictureTools;
  upload: (image: Blob, signal: AbortSignal) => Promise<string>;
}

const browserUpload: UploadDependencies = {
  fetchLocal: (url, signal) => fetch(url, { signal }),
  pictures: browserPictureTools,
  upload: uploadImage,
};

/** Reads the local picture back, shrinks it when needed and uploads it; resolves with its https URL. */
export async function uploadReferenceImage(
  localUrl: string,
  signal: AbortSignal,
  dependencies: UploadDependencies = browserUpload,
): Promise<string> {
  const reply = await dependencies.fetchLocal(localUrl, signal);
  if (!reply.ok) throw new Error("Reference unavailable");
  const prepared = await shrinkReference(await reply.blob(), signal, dependencies.pictures);
  signal.throwIfAborted();
  return dependencies.upload(prepared, signal);
}
