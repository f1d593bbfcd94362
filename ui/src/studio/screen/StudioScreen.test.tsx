import { QueryClientProvider } from "@tanstack/react-query";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "../../chrome/ui/Tooltip";
import type { AccountState } from "../account/useAccount";
import type { MediaDevicesLike } from "../camera/captureController";
import { createQueryClient } from "../runtime/queryClient";
import { useUiStore } from "../runtime/uiStore";
import { serviceQueryKeys, type RealtimeModel } from "../service";
import type { ProcessingCallbacks, ProcessingContext, ProcessorRegistry, RealtimeProcessor } from "../session";
import { StudioScreen } from "./StudioScreen";
import type { ViewRestoreOptions } from "./useViewRestore";
import { readViewRecord, VIEW_RECORD_KEY, writeViewRecord, type ViewRecord } from "./viewRestore";

const feed = vi.hoisted(() => ({
  status: "idle",
  calls: [] as Array<[MediaStream | null, boolean, boolean]>,
}));
vi.mock("./virtualCamera", () => ({
  useVirtualCameraFeed: (stream: MediaStream | null, enabled: boolean, mirrored: boolean) => {
    feed.calls.push([stream, enabled, mirrored]);
    return enabled ? feed.status : "idle";
  },
  useVirtualCameraStatus: () => null,
}));

class FakeTrack extends EventTarget {
  readyState = "live";
  kind = "video";
  label = "FaceCam";
  stop() {
    this.readyState = "ended";
  }
  getSettings() {
    return { deviceId: "cam" };
  }
}
// happy-dom's MediaStream has no getTracks(); browsers do.
if (typeof MediaStream.prototype.getTracks !== "function") {
  MediaStream.prototype.getTracks = function getTracks(this: MediaStream) {
    return [...this.getAudioTracks(), ...this.getVideoTracks()];
  };
}
const fakeStream = () => new MediaStream([new FakeTrack() as unknown as MediaStreamTrack]);

const cameras: MediaDevicesLike = {
  getUserMedia: () => Promise.resolve(fakeStream()),
  enumerateDevices: () =>
    Promise.resolve([{ deviceId: "cam", kind: "videoinput", label: "FaceCam", groupId: "" } as MediaDeviceInfo]),
};

const model: RealtimeModel = {
  id: "xmax-live",
  name: "XMAX Live",
  provider: "xmax",
  mode: "client-token",
  creditsPerSecond: 1,
  available: true,
  billingEnabled: true,
};

// A processor whose connection the test drives: live at once, context updates answered by `contextResult`.
function fakeProcessor() {
  const contexts: ProcessingContext[] = [];
  const state = {
    contextResult: true as boolean,
    closes: 0,
    hold: false,
    callbacks: null as ProcessingCallbacks | null,
  };
  const processor: RealtimeProcessor = {
    connect: (_camera, _request, _signal, callbacks) => {
      state.callbacks = callbacks;
      if (!state.hold) callbacks.onStream(fakeStream());
      return {
        close: () => {
          state.closes += 1;
          return Promise.resolve();
        },
        setContext: (context) => {
          contexts.push(context);
          return state.contextResult ? Promise.resolve() : Promise.reject(new Error("refused"));
        },
      };
    },
  };
  const registry: ProcessorRegistry = new Map([["xmax", { mode: "client-token", processor }]]);
  return { registry, contexts, state };
}

const signedIn: AccountState = {
  user: { id: "user-ada", name: "Ada Lovelace", email: "ada@example.test" },
  plan: "member",
  credits: 12.345,
  offline: false,
  loading: false,
  unavailable: false,
  waiting: false,
  browserUrl: null,
  error: null,
  start: () => {},
  cancel: () => {},
  logout: () => {},
};
const signedOut: AccountState = { ...signedIn, user: null, plan: null, credits: null };

function renderScreen(
  account: AccountState,
  options: { models?: RealtimeModel[] | "failed"; restore?: ViewRestoreOptions; devices?: MediaDevicesLike } = {},
) {
  const queryClient = createQueryClient();
  if (options.models !== "failed") queryClient.setQueryData(serviceQueryKeys.models(), options.models ?? [model]);
  const fake = fakeProcessor();
  const view = render(
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <StudioScreen
          account={account}
          controlsShown
          registry={fake.registry}
          mediaDevices={() => options.devices ?? cameras}
          restore={options.restore ?? { storage: null, restarted: false }}
        />
      </TooltipProvider>
    </QueryClientProvider>,
  );
  return { ...fake, queryClient, view };
}

const user = () => userEvent.setup();

async function openCamera() {
  await user().click(screen.getByRole("button", { name: "Open camera" }));
  await screen.findByRole("button", { name: "Close camera" });
}

async function goLive() {
  await openCamera();
  await user().click(screen.getByRole("button", { name: "Start Face Swap" }));
  await screen.findByRole("button", { name: "Stop" });
}

beforeEach(() => {
  feed.status = "idle";
  feed.calls = [];
  vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
});

describe("studio screen", () => {
  it("signed out with a camera open: Start is disabled and the hint asks to sign in", async () => {
    renderScreen(signedOut);
    await openCamera();
    expect(screen.getByRole("button", { name: "Start Face Swap" })).toBeDisabled();
    expect(screen.getByText("Sign in to start.")).toBeInTheDocument();
  });

  it("signed in without a model list: Model unavailable, and Retry fetches the list again", async () => {
    const { queryClient } = renderScreen(signedIn, { models: "failed" });
    // Outside the host the list cannot be read: each read fails once (no retries).
    const failures = () => queryClient.getQueryState(serviceQueryKeys.models())?.errorUpdateCount ?? 0;
    await waitFor(() => expect(failures()).toBe(1));
    expect(screen.getByRole("combobox", { name: "AI Model" })).toHaveDisplayValue("Model unavailable");
    expect(screen.getByText("The model is unavailable. Check your connection or try again later.")).toBeInTheDocument();
    await user().click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(failures()).toBe(2));
  });

  it("shows six reference tiles; a seventh chosen in the picker takes the sixth place", async () => {
    renderScreen(signedIn);
    const grid = screen.getByTestId("reference-grid");
    const tiles = () => within(grid).getAllByRole("button", { name: /^Use / });
    expect(tiles().map((tile) => tile.getAttribute("aria-label"))).toEqual(
      [1, 2, 3, 4, 5, 6].map((n) => `Use Reference ${n}`),
    );
    await user().click(screen.getByRole("button", { name: "More reference images" }));
    const picker = await screen.findByRole("dialog", { name: "Choose a reference" });
    await user().click(within(picker).getByRole("button", { name: "Use Reference 7" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(tiles().map((tile) => tile.getAttribute("aria-label"))).toEqual(
      [1, 2, 3, 4, 5, 7].map((n) => `Use Reference ${n}`),
    );
    expect(within(grid).getByRole("button", { name: "Use Reference 7" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByText("Selected: Reference 7")).toBeInTheDocument();
  });

  it("locks effect and reference while connecting", async () => {
    const fake = renderScreen(signedIn);
    fake.state.hold = true;
    await openCamera();
    await user().click(screen.getByRole("button", { name: "Start Face Swap" }));
    await screen.findByText("Connecting video…", { selector: "[role=status]" });
    expect(screen.getByRole("radio", { name: "Restyle" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Use Reference 2" })).toBeDisabled();
    expect(screen.queryByRole("button", { name: /Open account/ })).toBeNull();
    expect(screen.getByRole("group", { name: "Account: Ada Lovelace" })).toBeInTheDocument();
  });

  it.each([
    [true, "Restyle", null],
    [false, "Face Swap", "Could not update the effect or reference. Please try again."],
  ])("Restyle while live with the update succeeding %s leaves %s chosen", async (succeeds, chosen, notice) => {
    const fake = renderScreen(signedIn);
    fake.state.contextResult = succeeds;
    await goLive();
    await user().click(screen.getByRole("radio", { name: "Restyle" }));
    await waitFor(() => expect(screen.getByRole("radio", { name: chosen })).toBeChecked());
    expect(fake.contexts).toEqual([{ effect: "restyle" }]);
    if (notice) expect(await screen.findByTestId("notice-box")).toHaveTextContent(notice);
    else expect(screen.queryByTestId("notice-box")).toBeNull();
  });

  it("a reference chosen while live is applied only when its update succeeds", async () => {
    const fake = renderScreen(signedIn);
    fake.state.contextResult = false;
    await goLive();
    await user().click(screen.getByRole("button", { name: "Use Reference 3" }));
    await waitFor(() => expect(fake.contexts).toHaveLength(1));
    expect(screen.getByRole("button", { name: "Use Reference 1" })).toHaveAttribute("aria-pressed", "true");
    expect(fake.contexts[0]).toEqual({ reference: { src: expect.stringMatching(/animated\.webp$/), uploaded: false } });
  });

  it("feeds the virtual camera exactly while live, with the mirror switch", async () => {
    renderScreen(signedIn);
    await goLive();
    expect(feed.calls.at(-1)?.[1]).toBe(true);
    await user().click(screen.getByRole("button", { name: "Mirror" }));
    expect(screen.getByRole("button", { name: "Mirror" })).toHaveAttribute("aria-pressed", "true");
    expect(feed.calls.at(-1)?.[2]).toBe(true);
    await user().click(screen.getByRole("button", { name: "Stop" }));
    await screen.findByRole("button", { name: "Start Face Swap" });
    expect(feed.calls.at(-1)?.[1]).toBe(false);
  });

  it("closing the camera while live stops the session", async () => {
    const fake = renderScreen(signedIn);
    await goLive();
    await user().click(screen.getByRole("button", { name: "Close camera" }));
    await screen.findByRole("button", { name: "Open camera" });
    await waitFor(() => expect(fake.state.closes).toBe(1));
    expect(screen.getByTestId("output-status")).toHaveTextContent("Idle");
  });

  it("sign-out leaves the account menu when Start is pressed and returns after the stop", async () => {
    renderScreen(signedIn);
    await openCamera();
    expect(screen.getByRole("button", { name: "Open account for Ada Lovelace" })).toBeInTheDocument();
    await user().click(screen.getByRole("button", { name: "Start Face Swap" }));
    expect(screen.queryByRole("button", { name: "Open account for Ada Lovelace" })).toBeNull();
    await user().click(await screen.findByRole("button", { name: "Stop" }));
    expect(await screen.findByRole("button", { name: "Open account for Ada Lovelace" })).toBeInTheDocument();
  });

  it("a feed failure while live shows the output failure notice", async () => {
    feed.status = "error";
    renderScreen(signedIn);
    await goLive();
    expect(await screen.findByTestId("notice-box")).toHaveTextContent(
      "Virtual camera output failed. Check the camera and try again.",
    );
  });

  it("hiding the left sidebar moves the capture error to the output panel", async () => {
    const failing: MediaDevicesLike = {
      getUserMedia: () => Promise.reject(Object.assign(new Error("x"), { name: "NotReadableError" })),
    };
    const queryClient = createQueryClient();
    function Workspace() {
      const controlsShown = useUiStore((state) => state.leftSidebarVisible);
      return (
        <StudioScreen
          account={signedIn}
          controlsShown={controlsShown}
          registry={fakeProcessor().registry}
          mediaDevices={() => failing}
        />
      );
    }
    render(
      <QueryClientProvider client={queryClient}>
        <TooltipProvider>
          <Workspace />
        </TooltipProvider>
      </QueryClientProvider>,
    );
    await user().click(screen.getByRole("button", { name: "Open camera" }));
    const message = "The camera could not be started. Close other apps using it and try again.";
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(within(screen.getByTestId("output-box")).queryByText(message)).toBeNull();
    act(() => useUiStore.getState().setLeftSidebarVisible(false));
    expect(within(screen.getByTestId("output-box")).getByRole("alert")).toHaveTextContent(message);
  });
});

describe("studio screen after the web view's process ended", () => {
  const wasLive: ViewRecord = {
    cameraOpen: true,
    deviceId: "second",
    live: true,
    effect: "restyle",
    referenceId: "animated.webp",
    mirrored: true,
  };
  // Two cameras: the restore must open the one that was open, not the first.
  const twoCameras = (opened: string[]): MediaDevicesLike => ({
    getUserMedia: (constraints) => {
      const video = constraints.video as MediaTrackConstraints;
      opened.push(String((video.deviceId as ConstrainDOMStringParameters | undefined)?.exact));
      return Promise.resolve(fakeStream());
    },
    enumerateDevices: () =>
      Promise.resolve([
        { deviceId: "first", kind: "videoinput", label: "USB Camera", groupId: "" } as MediaDeviceInfo,
        { deviceId: "second", kind: "videoinput", label: "FaceCam", groupId: "" } as MediaDeviceInfo,
      ]),
  });

  it("opens the same camera and starts the same session again without a click, and says so once", async () => {
    const storage = window.sessionStorage;
    writeViewRecord(storage, wasLive);
    const opened: string[] = [];
    const { contexts } = renderScreen(signedIn, { restore: { storage, restarted: true }, devices: twoCameras(opened) });
    await screen.findByRole("button", { name: "Stop" });
    expect(opened).toEqual(["second"]);
    expect(screen.getByRole("radio", { name: "Restyle" })).toBeChecked();
    expect(screen.getByRole("button", { name: "Use Reference 3" })).toHaveAttribute("aria-pressed", "true");
    expect(feed.calls.at(-1)?.[2]).toBe(true);
    expect(screen.getAllByText("The view stopped unexpectedly and was restarted.")).toHaveLength(1);
    expect(contexts).toEqual([]);
    // Once restored, the record follows the studio again.
    expect(readViewRecord(storage)).toMatchObject({ cameraOpen: true, live: true, effect: "restyle" });
    storage.removeItem(VIEW_RECORD_KEY);
  });

  it("a new start restores nothing, even with a record, and shows no notice", async () => {
    const storage = window.sessionStorage;
    writeViewRecord(storage, wasLive);
    renderScreen(signedIn, { restore: { storage, restarted: false } });
    // The studio writes its own state over the old record instead of acting on it.
    await waitFor(() => expect(readViewRecord(storage)).toMatchObject({ cameraOpen: false, live: false }));
    expect(screen.getByRole("button", { name: "Open camera" })).toBeInTheDocument();
    expect(screen.queryByText("The view stopped unexpectedly and was restarted.")).not.toBeInTheDocument();
    storage.removeItem(VIEW_RECORD_KEY);
  });

  it("signed out after the restart: the camera opens again and the session waits for the user", async () => {
    const storage = window.sessionStorage;
    writeViewRecord(storage, wasLive);
    renderScreen(signedOut, { restore: { storage, restarted: true } });
    await screen.findByRole("button", { name: "Close camera" });
    expect(screen.getByRole("button", { name: "Start Restyle" })).toBeDisabled();
    storage.removeItem(VIEW_RECORD_KEY);
  });
});
