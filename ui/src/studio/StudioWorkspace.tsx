import { Camera, WandSparkles } from "lucide-react";
import { useTranslation } from "react-i18next";
import { useUiStore } from "./runtime/uiStore";

// Holds the studio's place in the window: the controls panel on the start side (hidden with the
// left sidebar) and the output panel as the main region. The studio screen replaces the contents.
export function StudioWorkspace() {
  const { t } = useTranslation();
  const sidebarVisible = useUiStore((state) => state.leftSidebarVisible);
  return (
    <div className="studio flex min-h-0 flex-1 text-[0.8125rem]">
      {sidebarVisible && (
        <aside
          data-testid="controls-panel"
          className="flex w-1/3 min-w-[27%] flex-col gap-3 overflow-y-auto border-e border-border bg-surface p-4"
        >
          <section
            aria-label={t("studio.cameraInput")}
            className="relative aspect-video overflow-hidden rounded-lg bg-media text-media-foreground"
          >
            <div className="absolute inset-x-0 top-0 flex items-center justify-between px-3 py-2 text-xs">
              <span className="flex items-center gap-1.5">
                <Camera className="size-3.5" aria-hidden="true" />
                {t("studio.cameraInput")}
              </span>
              <span className="flex items-center gap-1.5 text-media-muted">
                <span className="size-1.5 rounded-full bg-media-muted" aria-hidden="true" />
                {t("studio.previewOff")}
              </span>
            </div>
          </section>
        </aside>
      )}
      <main aria-label={t("workspace.label")} className="flex min-w-0 flex-1 flex-col bg-page p-4">
        <section
          aria-label={t("studio.liveOutput")}
          className="relative min-h-60 flex-1 overflow-hidden rounded-lg bg-media text-media-foreground"
        >
          <div className="absolute inset-x-0 top-0 flex items-center justify-between px-3 py-2 text-xs">
            <span className="flex items-center gap-1.5">
              <WandSparkles className="size-3.5" aria-hidden="true" />
              {t("studio.liveOutput")}
            </span>
            <span role="status" className="flex items-center gap-1.5 text-media-muted">
              <span className="size-1.5 rounded-full bg-media-muted" aria-hidden="true" />
              {t("studio.idle")}
            </span>
          </div>
        </section>
      </main>
    </div>
  );
}
