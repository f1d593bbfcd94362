// The studio: controls on the start side (camera, effect, model, reference, account), the live AI
// output as the main region, with a draggable divider between them.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Group, Panel, Separator } from "react-resizable-panels";
import { isRtlLanguage } from "../../chrome/i18n/i18n";
import type { AccountState } from "../account/useAccount";
import type { MediaDevicesLike } from "../camera/captureController";
import { useCameraCapture } from "../camera/useCameraCapture";
import { useVirtualCameraFeed, useVirtualCameraStatus } from "./virtualCamera";
import type { ReferenceEntry } from "../references/library";
import { uploadReferenceImage } from "../references/prepareUpload";
import { useReferenceLibrary } from "../references/useReferenceLibrary";
import { useRealtimeModels } from "../service";
import {
  createProcessorRegistry,
  firstUsableModel,
  processorForModel,
  useProcessingSession,
  type Effect,
  type ProcessingContext,
  type ProcessorRegistry,
} from "../session";
import { ControlsPanel } from "./ControlsPanel";
import { OutputPanel } from "./OutputPanel";
import { applyChoice, canStart, isLocked, noticeLines, outputErrorKind, startHint } from "./rules";
import { useViewRestore, type ViewRestoreOptions } from "./useViewRestore";
import "./studio.css";

let defaultRegistry: ProcessorRegistry | null = null;
function processorRegistry(): ProcessorRegistry {
  defaultRegistry ??= createProcessorRegistry({ uploadReference: (src, signal) => uploadReferenceImage(src, signal) });
  return defaultRegistry;
}

export function StudioScreen({
  account,
  controlsShown,
  registry = processorRegistry(),
  mediaDevices,
  restore,
}: {
  account: AccountState;
  /** The controls panel and the divider are hidden with the left sidebar. */
  controlsShown: boolean;
  registry?: ProcessorRegistry;
  /** The camera interface; the web view's own when not given. */
  mediaDevices?: () => MediaDevicesLike | undefined;
  /** Where the view record lives and whether this page replaces one whose process ended; the web view's own when not given. */
  restore?: ViewRestoreOptions;
}) {
  const { t, i18n } = useTranslation();
  const [effect, setEffect] = useState<Effect>("faceSwap");
  const [mirrored, setMirrored] = useState(false);

  const capture = useCameraCapture(mediaDevices);
  const processing = useProcessingSession(capture.inputStream);
  const library = useReferenceLibrary();
  const signedIn = account.user !== null;
  const models = useRealtimeModels(signedIn);
  const model = firstUsableModel(models.data, registry);
  const live = processing.status === "live";
  const feedStatus = useVirtualCameraFeed(processing.outputStream, live, mirrored);
  const cameraStatus = useVirtualCameraStatus();

  // Leaving the screen stops the session; the camera and the feed stop with their own hooks.
  const stopRef = useRef(() => processing.stop());
  useEffect(() => {
    stopRef.current = () => processing.stop();
  }, [processing]);
  useEffect(() => () => void stopRef.current(), []);

  const locked = isLocked(processing.status, processing.canUpdateContext, processing.contextUpdating);
  const status = processing.status;
  const setContext = useCallback((context: ProcessingContext) => processing.setContext(context), [processing]);

  const chooseEffect = useCallback(
    (next: Effect) => {
      if (next === effect) return;
      void applyChoice(status, () => setContext({ effect: next })).then((accepted) => {
        if (accepted) setEffect(next);
      });
    },
    [effect, status, setContext],
  );

  const { selected, selectReference, uploadReference } = library;
  const chooseReference = useCallback(
    (entry: ReferenceEntry) => {
      if (entry.src === selected.src) return;
      void applyChoice(status, () => setContext({ reference: { src: entry.src, uploaded: entry.uploaded } })).then(
        (accepted) => {
          if (accepted) selectReference(entry);
        },
      );
    },
    [selected.src, status, setContext, selectReference],
  );

  // The user's own picture is confirmed once its check is over, by the session's state then.
  const latest = useRef({ status, setContext });
  useEffect(() => {
    latest.current = { status, setContext };
  }, [status, setContext]);
  const uploadFile = useCallback(
    (file: File) =>
      uploadReference(file, (entry) =>
        applyChoice(latest.current.status, () =>
          latest.current.setContext({ reference: { src: entry.src, uploaded: entry.uploaded } }),
        ),
      ),
    [uploadReference],
  );

  const start = () => {
    if (!model) return;
    const processor = processorForModel(model, registry);
    if (!processor) return;
    void processing.start(
      { modelId: model.id, effect, reference: { src: selected.src, uploaded: selected.uploaded } },
      processor,
    );
  };

  const startEnabled = canStart(capture.inputStream !== null, signedIn, model);
  const deviceId = capture.inputStream?.getVideoTracks()[0]?.getSettings().deviceId ?? null;
  const restartNotice = useViewRestore(
    {
      cameraOpen: capture.status !== "idle",
      deviceId,
      live: status === "processing" || status === "live",
      effect,
      referenceId: selected.id,
      mirrored,
    },
    {
      captureStatus: capture.status,
      canStart: startEnabled,
      referenceIds: library.references.map((entry) => entry.id),
    },
    {
      applyChoices: (record) => {
        chooseEffect(record.effect);
        const entry = library.references.find((candidate) => candidate.id === record.referenceId);
        if (entry) chooseReference(entry);
        setMirrored(record.mirrored);
      },
      openCamera: (id) => capture.start(id),
      start,
    },
    restore,
  );

  const closeCamera = () => {
    void processing.stop();
    capture.stop();
  };

  const notices = useMemo(
    () =>
      noticeLines(
        t,
        cameraStatus,
        processing.outputStream !== null,
        processing.contextError,
        feedStatus === "error",
        restartNotice,
      ),
    [t, cameraStatus, processing.outputStream, processing.contextError, feedStatus, restartNotice],
  );
  const hint = startHint(signedIn, model);

  const output = (
    <main aria-label={t("workspace.label")} className="flex h-full min-w-0 flex-col bg-page p-4 studio-compact:p-2">
      <OutputPanel
        processing={processing}
        effect={effect}
        mirrored={mirrored}
        onMirror={() => setMirrored((on) => !on)}
        onStart={start}
        onStop={() => void processing.stop()}
        startEnabled={startEnabled}
        hint={hint}
        showRetryModel={hint === "modelUnavailable" && signedIn}
        onRetryModel={() => void models.refetch()}
        notices={notices}
        errorKind={outputErrorKind(processing.error, capture.error, controlsShown)}
      />
    </main>
  );

  if (!controlsShown) {
    return <div className="studio flex min-h-0 flex-1 text-[0.8125rem]">{output}</div>;
  }

  const rtl = isRtlLanguage(i18n.language);
  const controls = (
    <Panel id="controls" defaultSize="33" minSize="27" maxSize="43" className="min-w-0" dir={rtl ? "rtl" : undefined}>
      <aside data-testid="controls-panel" className="h-full border-e border-border">
        <ControlsPanel
          capture={capture}
          onCloseCamera={closeCamera}
          effect={effect}
          onEffect={chooseEffect}
          model={model}
          locked={locked}
          library={library}
          onReference={chooseReference}
          onUploadFile={uploadFile}
          contextUpdating={processing.contextUpdating}
          account={account}
          signOutAllowed={status === "idle"}
        />
      </aside>
    </Panel>
  );
  const outputPanel = (
    <Panel id="output" defaultSize="67" minSize="50" className="min-w-0" dir={rtl ? "rtl" : undefined}>
      {output}
    </Panel>
  );
  // The divider library measures in screen directions: in a right-to-left language the group runs
  // left to right with the output first, so the controls still sit on the start (right) side and a
  // drag or an arrow key moves the divider the way it points.
  return (
    <div className="studio flex min-h-0 flex-1 text-[0.8125rem]">
      <Group orientation="horizontal" dir="ltr" className="min-h-0 flex-1">
        {rtl ? outputPanel : controls}
        <Separator className="w-1 bg-border outline-none hover:bg-[var(--green)] focus-visible:bg-[var(--green)] data-[separator=active]:bg-[var(--green)]" />
        {rtl ? controls : outputPanel}
      </Group>
    </div>
  );
}
