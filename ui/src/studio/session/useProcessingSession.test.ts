import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { fakeStream } from "./testing/fakeMedia";
import type { ProcessingCallbacks, RealtimeProcessor } from "./types";
import { useProcessingSession } from "./useProcessingSession";

describe("useProcessingSession", () => {
  it("follows the session, stops it when the camera changes and when the screen goes away", async () => {
    const close = vi.fn(() => Promise.resolve());
    let callbacks: ProcessingCallbacks | null = null;
    const processor: RealtimeProcessor = {
      connect: (_camera, _request, _signal, given) => {
        callbacks = given;
        return { close };
      },
    };
    const first = fakeStream();
    const { result, rerender, unmount } = renderHook(
      ({ camera }: { camera: MediaStream | null }) => useProcessingSession(camera),
      { initialProps: { camera: first } },
    );
    expect(result.current.status).toBe("idle");
    await act(() =>
      result.current.start(
        { modelId: "m", effect: "faceSwap", reference: { src: "https://r", uploaded: false } },
        processor,
      ),
    );
    const output = fakeStream();
    act(() => callbacks!.onStream(output));
    expect(result.current).toMatchObject({ status: "live", outputStream: output, input: first });

    await act(async () => rerender({ camera: fakeStream() }));
    expect(close).toHaveBeenCalledTimes(1);
    expect(result.current).toMatchObject({ status: "idle", error: null });

    await act(() =>
      result.current.start(
        { modelId: "m", effect: "restyle", reference: { src: "https://r", uploaded: false } },
        processor,
      ),
    );
    unmount();
    await vi.waitFor(() => expect(close).toHaveBeenCalledTimes(2));
  });
});
