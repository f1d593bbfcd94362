// The reference images: a fixed library of demo pictures plus at most one picture of the user's own.

export interface ReferenceEntry {
  id: string;
  src: string;
  name: string;
  /** True only for the user's own picture (a local copy, uploaded when a session needs it). */
  uploaded: boolean;
}

export const UPLOADED_ID = "uploaded";

export const demoFileNames = [
  "portrait-02.webp",
  "portrait-04.webp",
  "animated.webp",
  "face-studio-02.webp",
  "face-studio-01.webp",
  "xmax-chatx-image-2.webp",
  "portrait-01.webp",
  "portrait-05.webp",
  "face-editorial-01.webp",
  "face-editorial-02.webp",
] as const;

/** The development value: the local service's demo folder (docs/local-service.md). */
export const DEVELOPMENT_DEMO_BASE_URL = "https://127.0.0.1:8787/demos";

/** The demo base URL, from the build's setting `VITE_MIRELVANTA_DEMO_BASE_URL`. */
export function demoBaseUrl(configured: string | undefined = import.meta.env.VITE_MIRELVANTA_DEMO_BASE_URL): string {
  const value = configured?.trim();
  return (value ? value : DEVELOPMENT_DEMO_BASE_URL).replace(/\/+$/, "");
}

/** Library entries; `name` holds the position until the controller puts the display name in the language. */
export function demoLibrary(base = demoBaseUrl()): ReferenceEntry[] {
  return demoFileNames.map((file, index) => ({
    id: file,
    src: `${base}/${file}`,
    name: String(index + 1),
    uploaded: false,
  }));
}

/** The list shown: the user's picture first, then the library. */
export function referenceList(library: readonly ReferenceEntry[], userImage: ReferenceEntry | null): ReferenceEntry[] {
  return userImage ? [userImage, ...library] : [...library];
}

/** The entry with the selected id, or the library's first. */
export function selectedEntry(
  list: readonly ReferenceEntry[],
  library: readonly ReferenceEntry[],
  selectedId: string,
): ReferenceEntry {
  const fallback = library[0];
  if (!fallback) throw new Error("The reference library must contain a default image");
  return list.find((entry) => entry.id === selectedId) ?? fallback;
}

/** The grid's six tiles: the first six entries, the selected one taking the sixth place when it is further down. */
export function gridEntries(list: readonly ReferenceEntry[], selected: ReferenceEntry, count = 6): ReferenceEntry[] {
  const first = list.slice(0, count);
  if (first.some((entry) => entry.id === selected.id)) return first;
  return [...first.slice(0, count - 1), selected];
}
