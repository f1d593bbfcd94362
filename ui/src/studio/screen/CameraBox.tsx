import { Camera, Loader2 } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { CameraCapture } from "../camera/useCameraCapture";
import { VideoView } from "./VideoView";

/** The camera input: preview, its status, and the one button that opens, cancels or closes it. */
export function CameraBox({ capture, onClose }: { capture: CameraCapture; onClose: () => void }) {
  const { t } = useTranslation();
  const stream = capture.inputStream;
  const statusText = stream
    ? t("studio.previewOn")
    : capture.status === "opening"
      ? t("studio.opening")
      : t("studio.previewOff");
  return (
    <section
      aria-label={t("studio.cameraInput")}
      data-testid="camera-box"
      className="relative aspect-video shrink-0 overflow-hidden rounded-lg bg-media text-media-foreground"
    >
      {stream && (
        <VideoView stream={stream} label={t("studio.cameraPreview")} onPlaybackFailed={capture.failPlayback} />
      )}
      <div className="absolute inset-x-0 top-0 flex items-center justify-between bg-gradient-to-b from-black/50 to-transparent px-3 py-2 text-xs studio-compact:px-2 studio-compact:py-1.5 studio-compact:text-[0.6875rem]">
        <span className="flex items-center gap-1.5">
          <Camera className="size-3.5" aria-hidden="true" />
          {t("studio.cameraInput")}
        </span>
        <span className="flex items-center gap-1.5 text-media-muted">
          <span
            className={`size-1.5 rounded-full ${stream ? "bg-[var(--brand)]" : "bg-media-muted"}`}
            aria-hidden="true"
          />
          {statusText}
        </span>
      </div>
      {stream ? (
        <button
          type="button"
          onClick={onClose}
          className="absolute end-2 bottom-2 inline-flex h-7 items-center rounded-md bg-black/70 px-2.5 text-xs font-medium text-media-foreground outline-none hover:bg-black/85 focus-visible:ring-2 focus-visible:ring-ring"
        >
          {t("studio.closeCamera")}
        </button>
      ) : capture.status === "opening" ? (
        <div className="absolute inset-0 flex items-center justify-center">
          <button
            type="button"
            onClick={onClose}
            className="inline-flex h-8 items-center gap-2 rounded-md bg-black/60 px-3 text-sm font-medium outline-none hover:bg-black/80 focus-visible:ring-2 focus-visible:ring-ring"
          >
            <Loader2 className="size-4 animate-spin" aria-hidden="true" />
            {t("studio.cancel")}
          </button>
        </div>
      ) : (
        <div className="absolute inset-0 flex items-center justify-center">
          <button
            type="button"
            onClick={() => capture.start()}
            className="inline-flex h-9 items-center gap-2 rounded-md bg-media-foreground px-4 text-sm font-medium text-[var(--media)] outline-none hover:opacity-90 focus-visible:ring-2 focus-visible:ring-ring"
          >
            <Camera className="size-4" aria-hidden="true" />
            {t("studio.openCamera")}
          </button>
        </div>
      )}
    </section>
  );
}
