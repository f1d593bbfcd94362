import { describe, expect, it } from "vitest";
import { withoutColourProfile } from "./media";

const text = (value: string) => [...value].map((c) => c.charCodeAt(0));
/** A marker segment: FF, marker, its big-endian length (itself included), then the payload. */
const segment = (marker: number, payload: number[]) => [
  0xff,
  marker,
  (payload.length + 2) >> 8,
  (payload.length + 2) & 0xff,
  ...payload,
];
const SOI = [0xff, 0xd8];
const APP0 = segment(0xe0, [...text("JFIF"), 0, 1, 1, 0, 0, 1, 0, 1, 0, 0]);
const icc = (chunk: number) => segment(0xe2, [...text("ICC_PROFILE"), 0, chunk, 2, 0x11, 0x22, 0x33]);
const MPF = segment(0xe2, [...text("MPF"), 0, 1, 2, 3]);
const DQT = segment(0xdb, [0, ...Array.from({ length: 8 }, (_, i) => i + 1)]);
// The scan's entropy-coded data may hold any bytes, even what looks like a profile: never read.
const SCAN = [
  ...segment(0xda, [1, 1, 0, 0, 0x3f, 0]),
  0x12,
  0xff,
  0x00,
  0xff,
  0xe2,
  ...text("ICC_PROFILE"),
  0xff,
  0xd9,
];
const jpeg = (...parts: number[][]) => Uint8Array.from(parts.flat());

describe("withoutColourProfile", () => {
  it.each([
    ["one profile segment", jpeg(SOI, APP0, icc(1), DQT, SCAN), jpeg(SOI, APP0, DQT, SCAN)],
    [
      "a profile in two chunks around other segments",
      jpeg(SOI, icc(1), APP0, icc(2), DQT, SCAN),
      jpeg(SOI, APP0, DQT, SCAN),
    ],
    ["another APP2 segment, kept", jpeg(SOI, APP0, MPF, icc(1), SCAN), jpeg(SOI, APP0, MPF, SCAN)],
  ])("removes %s and keeps every other byte", (_what, input, expected) => {
    expect([...withoutColourProfile(input)]).toEqual([...expected]);
  });

  it.each([
    ["a JPEG without a profile", jpeg(SOI, APP0, DQT, SCAN)],
    ["bytes that are not a JPEG", Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 0])],
    ["a segment longer than the file", jpeg(SOI, icc(1).slice(0, 10))],
    ["a marker missing where one must be", jpeg(SOI, [0x00, 0xe2, 0, 4, 1, 2], SCAN)],
    ["an empty file", new Uint8Array(0)],
  ])("returns %s unchanged, as the same bytes", (_what, input) => {
    expect(withoutColourProfile(input)).toBe(input);
  });
});
