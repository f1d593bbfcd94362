import { describe, expect, it } from "vitest";
import {
  beginRestore,
  endRestore,
  MAX_RESTORES_IN_A_ROW,
  nextRestoreStep,
  readViewRecord,
  VIEW_RECORD_KEY,
  writeViewRecord,
  type RestoreInputs,
  type RestoreProgress,
  type ViewRecord,
} from "./viewRestore";

const record: ViewRecord = {
  cameraOpen: true,
  deviceId: "cam",
  live: true,
  effect: "faceSwap",
  referenceId: "portrait-02.webp",
  mirrored: false,
};
const fresh: RestoreProgress = { cameraAsked: false, startAsked: false };
const asked: RestoreProgress = { cameraAsked: true, startAsked: false };
const ready: RestoreInputs = { captureStatus: "live", canStart: true, referenceIds: ["portrait-02.webp"] };

function memoryStorage(): Storage {
  const items = new Map<string, string>();
  return {
    get length() {
      return items.size;
    },
    clear: () => items.clear(),
    getItem: (key) => items.get(key) ?? null,
    key: (index) => [...items.keys()][index] ?? null,
    removeItem: (key) => void items.delete(key),
    setItem: (key, value) => void items.set(key, value),
  };
}

describe("view restore steps", () => {
  it.each<[string, ViewRecord, RestoreProgress, RestoreInputs, string]>([
    ["camera was closed", { ...record, cameraOpen: false }, fresh, { ...ready, captureStatus: "idle" }, "done"],
    ["camera was open: open it first", record, fresh, { ...ready, captureStatus: "idle" }, "openCamera"],
    ["camera opening", record, asked, { ...ready, captureStatus: "opening" }, "wait"],
    ["camera failed to open again", record, asked, { ...ready, captureStatus: "idle" }, "done"],
    ["camera open, session was live", record, asked, ready, "start"],
    ["camera open, session was not live", { ...record, live: false }, asked, ready, "done"],
    ["camera open, not signed in or no model yet", record, asked, { ...ready, canStart: false }, "wait"],
    ["the session used the user's own picture", { ...record, referenceId: "uploaded" }, asked, ready, "done"],
    ["session already asked to start", record, { cameraAsked: true, startAsked: true }, ready, "done"],
  ])("%s", (_name, given, progress, inputs, step) => {
    expect(nextRestoreStep(given, progress, inputs)).toBe(step);
  });
});

describe("view record", () => {
  it("reads back what was written", () => {
    const storage = memoryStorage();
    writeViewRecord(storage, record);
    expect(readViewRecord(storage)).toEqual(record);
  });

  it.each([
    ["nothing stored", null],
    ["not JSON", "{"],
    ["not an object", "3"],
    ["an unknown effect", JSON.stringify({ ...record, effect: "paint" })],
    ["a missing field", JSON.stringify({ ...record, mirrored: undefined })],
    ["a device id of the wrong type", JSON.stringify({ ...record, deviceId: 7 })],
  ])("%s reads as no record", (_name, text) => {
    const storage = memoryStorage();
    if (text !== null) storage.setItem(VIEW_RECORD_KEY, text);
    expect(readViewRecord(storage)).toBeNull();
  });

  it("a storage that refuses loses only the record", () => {
    const refusing = {
      ...memoryStorage(),
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
    };
    expect(() => writeViewRecord(refusing, record)).not.toThrow();
    expect(readViewRecord(null)).toBeNull();
  });
});

describe("restores in a row", () => {
  it("a page that keeps ending during its restore stops restoring after three, until one gets through", () => {
    const storage = memoryStorage();
    const begun = Array.from({ length: MAX_RESTORES_IN_A_ROW + 1 }, () => beginRestore(storage));
    expect(begun).toEqual([true, true, true, false]);
    endRestore(storage);
    expect(beginRestore(storage)).toBe(true);
  });
});
