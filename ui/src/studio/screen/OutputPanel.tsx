import { FlipHorizontal2, Loader2, Play, Square, WandSparkles } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { ProcessingSession } from "../session";
import type { Effect } from "../session";
import { outputStatusKey, type StartHint } from "./rules";
import { VideoView } from "./VideoView";

export function OutputPanel({
  processing,
  effect,
  mirrored,
  onMirror,
  onStart,
  onStop,
  startEnabled,
  hint,
  showRetryModel,
  onRetryModel,
  notices,
  errorKind,
}: {
  processing: ProcessingSession;
  effect: Effect;
  mirrored: boolean;
  onMirror: () => void;
  onStart: () => void;
  onStop: () => void;
  startEnabled: boolean;
  hint: StartHint;
  showRetryModel: boolean;
  onRetryModel: () => void;
  notices: string[];
  errorKind: string | null;
}) {
  const { t } = useTranslation();
  const output = processing.outputStream;
  const status = processing.status;
  const statusText = t(outputStatusKey(status));
  const busy = status === "processing" || status === "stopping";

  return (
    <section
      aria-label={t("studio.liveOutput")}
      data-testid="output-box"
      className="relative flex min-h-60 flex-1 flex-col overflow-hidden rounded-lg bg-media text-media-foreground"
    >
      {output && (
        <VideoView
          stream={output}
          label={t("studio.processedVideo")}
          mirrored={mirrored}
          onPlaybackFailed={() => processing.failPlayback()}
        />
      )}
      <div className="relative flex items-center justify-between bg-gradient-to-b from-black/50 to-transparent px-3 py-2 text-xs studio-compact:px-2 studio-compact:py-1.5 studio-compact:text-[0.6875rem]">
        <span className="flex items-center gap-1.5">
          <WandSparkles className="size-3.5" aria-hidden="true" />
          {t("studio.liveOutput")}
        </span>
        <span role="status" data-testid="output-status" className="flex items-center gap-1.5 text-media-muted">
          <span
            className={`size-1.5 rounded-full ${status === "live" ? "bg-[var(--brand)]" : "bg-media-muted"}`}
            aria-hidden="true"
          />
          {statusText}
        </span>
      </div>
      {notices.length > 0 && (
        <div
          role="alert"
          data-testid="notice-box"
          className="relative mx-3 mt-1 grid gap-1 rounded-md border border-amber-400/40 bg-black/60 px-3 py-2 text-xs"
        >
          {notices.map((line) => (
            <p key={line}>{line}</p>
          ))}
        </div>
      )}
      {output ? (
        <div className="relative mt-auto flex items-center justify-between gap-2 bg-gradient-to-t from-black/60 to-transparent px-3 py-2">
          <span className="flex items-center gap-1.5 text-xs font-medium">
            <span className="size-1.5 rounded-full bg-[var(--brand)]" aria-hidden="true" />
            {t("studio.live")}
          </span>
          <span className="flex items-center gap-2">
            <button
              type="button"
              aria-pressed={mirrored}
              onClick={onMirror}
              className="inline-flex h-8 items-center gap-1.5 rounded-md bg-black/60 px-3 text-xs font-medium outline-none hover:bg-black/80 focus-visible:ring-2 focus-visible:ring-ring aria-pressed:bg-[var(--brand)] aria-pressed:text-[var(--brand-ink)]"
            >
              <FlipHorizontal2 className="size-4" aria-hidden="true" />
              {t("studio.mirror")}
            </button>
            <button
              type="button"
              onClick={onStop}
              className="inline-flex h-8 items-center gap-1.5 rounded-md bg-black/60 px-3 text-xs font-medium outline-none hover:bg-black/80 focus-visible:ring-2 focus-visible:ring-ring"
            >
              <Square className="size-3.5" aria-hidden="true" />
              {t("studio.stop")}
            </button>
          </span>
        </div>
      ) : (
        <div className="relative flex flex-1 flex-col items-center justify-center gap-3 p-4 text-center">
          {busy ? (
            <>
              <span className="flex items-center gap-2 text-sm">
                <Loader2 className="size-5 animate-spin" aria-hidden="true" />
                {statusText}
              </span>
              {status === "processing" && (
                <button
                  type="button"
                  onClick={onStop}
                  className="inline-flex h-8 items-center rounded-md bg-black/60 px-3 text-sm font-medium outline-none hover:bg-black/80 focus-visible:ring-2 focus-visible:ring-ring"
                >
                  {t("studio.cancel")}
                </button>
              )}
            </>
          ) : status === "stopFailed" ? (
            <button
              type="button"
              onClick={onStop}
              className="inline-flex h-9 items-center rounded-md bg-media-foreground px-4 text-sm font-medium text-[var(--media)] outline-none hover:opacity-90 focus-visible:ring-2 focus-visible:ring-ring"
            >
              {t("studio.retryStop")}
            </button>
          ) : (
            <>
              <button
                type="button"
                disabled={!startEnabled}
                onClick={onStart}
                className="inline-flex h-10 min-w-48 items-center justify-center gap-2 rounded-md bg-brand px-5 text-sm font-semibold text-brand-ink outline-none hover:brightness-95 focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50 studio-narrow:min-w-0"
              >
                <Play className="size-4" aria-hidden="true" />
                {t(`studio.start.${effect}`)}
              </button>
              <p className="max-w-80 text-xs text-media-muted">{t(`studio.startHint.${hint}`)}</p>
              {showRetryModel && (
                <button
                  type="button"
                  onClick={onRetryModel}
                  className="inline-flex h-8 items-center rounded-md border border-white/30 px-3 text-xs font-medium outline-none hover:bg-white/10 focus-visible:ring-2 focus-visible:ring-ring"
                >
                  {t("studio.retryModel")}
                </button>
              )}
            </>
          )}
          {errorKind && (
            <p role="alert" className="max-w-96 text-xs text-red-300">
              {t(`studio.videoError.${errorKind}`)}
            </p>
          )}
        </div>
      )}
    </section>
  );
}
