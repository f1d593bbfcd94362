// The checks a chosen picture passes before it can become a reference.

export type ReferenceUploadReason = "invalidFile" | "tooLarge" | "unreadable";

export class ReferenceUploadError extends Error {
  constructor(readonly reason: ReferenceUploadReason) {
    super(reason);
    this.name = "ReferenceUploadError";
  }
}

export const ACCEPTED_TYPES = ["image/jpeg", "image/png", "image/webp"] as const;
export const ACCEPT_ATTRIBUTE = ACCEPTED_TYPES.join(",");
export const MAX_FILE_BYTES = 10485760;

export interface LocalImageTools {
  createObjectURL(file: Blob): string;
  revokeObjectURL(url: string): void;
  /** The decoded size of the picture at a local URL; rejects when it cannot be decoded. */
  decodedSize(url: string): Promise<{ width: number; height: number }>;
}

export const browserImageTools: LocalImageTools = {
  createObjectURL: (file) => URL.createObjectURL(file),
  revokeObjectURL: (url) => URL.revokeObjectURL(url),
  decodedSize: async (url) => {
    const image = new Image();
    image.src = url;
    await image.decode();
    return { width: image.naturalWidth, height: image.naturalHeight };
  },
};

/** Resolves with a local object URL of the checked picture; the caller owns it. */
export async function checkReferenceFile(file: File, tools: LocalImageTools = browserImageTools): Promise<string> {
  if (!(ACCEPTED_TYPES as readonly string[]).includes(file.type) || file.size === 0) {
    throw new ReferenceUploadError("invalidFile");
  }
  if (file.size > MAX_FILE_BYTES) throw new ReferenceUploadError("tooLarge");
  const url = tools.createObjectURL(file);
  try {
    const { width, height } = await tools.decodedSize(url);
    if (!(width > 0 && height > 0)) throw new Error("empty picture");
    return url;
  } catch {
    tools.revokeObjectURL(url);
    throw new ReferenceUploadError("unreadable");
  }
}
