import { QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { createQueryClient } from "../runtime/queryClient";
import { checkReferenceFile, MAX_FILE_BYTES, ReferenceUploadError, type LocalImageTools } from "./fileChecks";
import { demoLibrary, gridEntries, selectedEntry } from "./library";
import {
  MAX_UPLOAD_BYTES,
  shrinkReference,
  uploadReferenceImage,
  type DecodedPicture,
  type PictureTools,
} from "./prepareUpload";
import { useReferenceLibrary } from "./useReferenceLibrary";

// A file of a given size without allocating it.
function fakeFile(name: string, type: string, size: number): File {
  const file = new File(["x"], name, { type });
  Object.defineProperty(file, "size", { value: size });
  return file;
}

// Object URLs and decoding under the test's control: `sizes` maps a file name to its decoded size.
function imageTools(
  sizes: Record<string, { width: number; height: number } | "fails">,
  delays: Record<string, number> = {},
) {
  let next = 0;
  const names = new Map<string, string>();
  const revoked: string[] = [];
  const tools: LocalImageTools = {
    createObjectURL: (file) => {
      const url = `blob:${++next}`;
      names.set(url, (file as File).name);
      return url;
    },
    revokeObjectURL: (url) => void revoked.push(url),
    decodedSize: async (url) => {
      const name = names.get(url) ?? "";
      await new Promise((resolve) => setTimeout(resolve, delays[name] ?? 0));
      const size = sizes[name];
      if (!size || size === "fails") throw new Error("cannot decode");
      return size;
    },
  };
  return { tools, revoked, live: () => [...names.keys()].filter((url) => !revoked.includes(url)) };
}

async function reason(promise: Promise<unknown>) {
  try {
    await promise;
    return "ok";
  } catch (error) {
    return error instanceof ReferenceUploadError ? error.reason : String(error);
  }
}

describe("local file checks", () => {
  const { tools, live } = imageTools({ "a.png": { width: 10, height: 10 }, "flat.png": { width: 0, height: 5 } });
  it.each([
    ["a.png", "image/png", 1000, "ok"],
    ["a.png", "image/png", MAX_FILE_BYTES, "ok"],
    ["a.png", "image/png", MAX_FILE_BYTES + 1, "tooLarge"],
    ["a.svg", "image/svg+xml", 10, "invalidFile"],
    ["a.gif", "image/gif", MAX_FILE_BYTES + 1, "invalidFile"],
    ["a.png", "image/png", 0, "invalidFile"],
    ["broken.png", "image/png", 100, "unreadable"],
    ["flat.png", "image/png", 100, "unreadable"],
  ])("%s (%s, %i bytes) gives %s", async (name, type, size, expected) => {
    expect(await reason(checkReferenceFile(fakeFile(name, type, size), tools))).toBe(expected);
  });
  it("releases the object URL of a file that does not decode", () => {
    expect(live().every((url) => url !== "blob:broken")).toBe(true);
  });
});

// Decoded pictures whose JPEG size at a given width the test decides.
function pictureTools(width: number, height: number, jpegBytes: (width: number) => number) {
  const encoded: Array<[number, number]> = [];
  let closed = 0;
  const tools: PictureTools = {
    decode: () => Promise.resolve({ width, height, close: () => void (closed += 1) } satisfies DecodedPicture),
    encodeJpeg: (_picture, w, h) => {
      encoded.push([w, h]);
      const blob = new Blob(["x"], { type: "image/jpeg" });
      Object.defineProperty(blob, "size", { value: jpegBytes(w) });
      return Promise.resolve(blob);
    },
  };
  return { tools, encoded, closed: () => closed };
}

const sized = (size: number, type = "image/png") => {
  const blob = new Blob(["x"], { type });
  Object.defineProperty(blob, "size", { value: size });
  return blob;
};

describe("upload preparation", () => {
  const signal = new AbortController().signal;

  it("an image of exactly 3145728 bytes goes unchanged", async () => {
    const p = pictureTools(4000, 3000, () => 1);
    const image = sized(MAX_UPLOAD_BYTES);
    expect(await shrinkReference(image, signal, p.tools)).toBe(image);
    expect(p.encoded).toEqual([]);
  });

  it("a larger PNG goes as JPEG at the first step", async () => {
    const p = pictureTools(3000, 2000, () => 1000);
    const result = await shrinkReference(sized(MAX_UPLOAD_BYTES + 1), signal, p.tools);
    expect(result.type).toBe("image/jpeg");
    expect(p.encoded).toEqual([[2048, 1365]]);
    expect(p.closed()).toBe(1);
  });

  it("4000 by 3000 too large at 2048 is tried at 1536 by 1152, then at 1024", async () => {
    const p = pictureTools(4000, 3000, (w) => (w > 1024 ? MAX_UPLOAD_BYTES + 1 : MAX_UPLOAD_BYTES));
    await shrinkReference(sized(5_000_000), signal, p.tools);
    expect(p.encoded).toEqual([
      [2048, 1536],
      [1536, 1152],
      [1024, 768],
    ]);
  });

  it("a small picture is never scaled up, and none small enough fails and still releases the picture", async () => {
    const p = pictureTools(800, 1, () => MAX_UPLOAD_BYTES + 1);
    expect(await reason(shrinkReference(sized(MAX_UPLOAD_BYTES + 1), signal, p.tools))).toBe(
      "Error: Reference image too large",
    );
    expect(p.encoded).toEqual([
      [800, 1],
      [800, 1],
      [800, 1],
    ]);
    expect(p.closed()).toBe(1);
  });

  it("an aborted preparation stops before encoding and posts nothing", async () => {
    const controller = new AbortController();
    controller.abort();
    const p = pictureTools(4000, 3000, () => 1);
    const uploads: Blob[] = [];
    const failure = await reason(
      uploadReferenceImage("blob:1", controller.signal, {
        fetchLocal: () =>
          Promise.resolve({ ok: true, blob: () => Promise.resolve(sized(MAX_UPLOAD_BYTES + 1)) } as Response),
        pictures: p.tools,
        upload: (image) => (uploads.push(image), Promise.resolve("https://x/y.jpg")),
      }),
    );
    expect(failure).toMatch(/abort/i);
    expect(uploads).toEqual([]);
    expect(p.encoded).toEqual([]);
    expect(p.closed()).toBe(1);
  });

  it("a local copy that cannot be read fails 'Reference unavailable'; a good one returns the service's URL", async () => {
    const pictures = pictureTools(1, 1, () => 1).tools;
    const dependencies = {
      fetchLocal: () => Promise.resolve(new Response("gone", { status: 404 })),
      pictures,
      upload: () => Promise.resolve("https://127.0.0.1:8787/uploads/a.jpg"),
    };
    expect(await reason(uploadReferenceImage("blob:1", signal, dependencies))).toBe("Error: Reference unavailable");
    dependencies.fetchLocal = () => Promise.resolve(new Response("png"));
    expect(await uploadReferenceImage("blob:1", signal, dependencies)).toBe("https://127.0.0.1:8787/uploads/a.jpg");
  });
});

describe("library and grid", () => {
  const library = demoLibrary("https://assets.example/demos");

  it("ten demo entries under the base URL, the first as default", () => {
    expect(library).toHaveLength(10);
    expect(library[0].src).toBe("https://assets.example/demos/portrait-02.webp");
    expect(selectedEntry(library, library, "nope")).toBe(library[0]);
    expect(() => selectedEntry([], [], "x")).toThrow("The reference library must contain a default image");
  });

  it.each([
    [0, [0, 1, 2, 3, 4, 5]],
    [5, [0, 1, 2, 3, 4, 5]],
    [6, [0, 1, 2, 3, 4, 6]],
    [9, [0, 1, 2, 3, 4, 9]],
  ])("with entry %i selected the grid shows %j", (selected, shown) => {
    expect(gridEntries(library, library[selected]).map((entry) => library.indexOf(entry))).toEqual(shown);
  });
});

describe("reference library controller", () => {
  function setup(tools: LocalImageTools) {
    const queryClient = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>
    );
    return renderHook(() => useReferenceLibrary(tools), { wrapper });
  }

  it("names the library in the language and selects the first entry", () => {
    const { result } = setup(imageTools({}).tools);
    expect(result.current.references[6].name).toBe("Reference 7");
    expect(result.current.selected.id).toBe("portrait-02.webp");
  });

  it("a second file chosen while the first is under test is the only one that can become the selection", async () => {
    const images = imageTools(
      { "slow.png": { width: 5, height: 5 }, "fast.png": { width: 5, height: 5 } },
      { "slow.png": 50 },
    );
    const { result } = setup(images.tools);
    act(() => result.current.uploadReference(fakeFile("slow.png", "image/png", 10)));
    act(() => result.current.uploadReference(fakeFile("fast.png", "image/png", 10)));
    await waitFor(() => expect(result.current.selected.name).toBe("fast.png"));
    await new Promise((resolve) => setTimeout(resolve, 80));
    expect(result.current.selected.name).toBe("fast.png");
    expect(result.current.references.filter((entry) => entry.uploaded)).toHaveLength(1);
    expect(images.live()).toEqual([result.current.selected.src]);
  });

  it("a refused confirmation discards the picture without a message", async () => {
    const images = imageTools({ "a.png": { width: 5, height: 5 } });
    const { result } = setup(images.tools);
    let asked = 0;
    act(() =>
      result.current.uploadReference(fakeFile("a.png", "image/png", 10), () => {
        asked += 1;
        return Promise.resolve(false);
      }),
    );
    await waitFor(() => expect(asked).toBe(1));
    await waitFor(() => expect(images.live()).toEqual([]));
    expect(result.current.selected.uploaded).toBe(false);
    expect(result.current.error).toBeNull();
  });

  it("a failing check is tried once more and only then reported; a selection clears it", async () => {
    const images = imageTools({});
    const { result } = setup(images.tools);
    act(() => result.current.uploadReference(fakeFile("broken.png", "image/png", 10)));
    await waitFor(() => expect(result.current.uploading).toBe(true));
    await waitFor(() => expect(result.current.error).toBe("unreadable"), { timeout: 3000 });
    expect(result.current.uploading).toBe(false);
    expect(images.live()).toEqual([]);
    act(() => result.current.selectReference(result.current.references[2]));
    expect(result.current.error).toBeNull();
    expect(result.current.selected.id).toBe("animated.webp");
  });
});
