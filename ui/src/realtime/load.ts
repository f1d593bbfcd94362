import type { RealtimeSdk } from "./types";

/** Loads the realtime SDK (a chunk of its own, fetched the first time a session starts). */
export function loadRealtimeSdk(): Promise<RealtimeSdk> {
  return import("./index");
}
