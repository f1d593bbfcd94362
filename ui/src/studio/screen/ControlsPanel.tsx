import { CircleHelp, Images, Loader2, Upload } from "lucide-react";
import { RadioGroup } from "radix-ui";
import { useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Tooltip } from "../../chrome/ui/Tooltip";
import { AccountPanel } from "../account/AccountPanel";
import type { AccountState } from "../account/useAccount";
import type { CameraCapture } from "../camera/useCameraCapture";
import { ACCEPT_ATTRIBUTE } from "../references/fileChecks";
import { gridEntries, type ReferenceEntry } from "../references/library";
import { ReferencePicker } from "../references/ReferencePicker";
import { ReferenceTile } from "../references/ReferenceTile";
import type { ReferenceLibrary } from "../references/useReferenceLibrary";
import type { RealtimeModel } from "../service";
import type { Effect } from "../session";
import { CameraBox } from "./CameraBox";
import { creditRateText } from "./rules";

export const effects: readonly Effect[] = ["faceSwap", "restyle", "tryOn"];

const tileClass =
  "flex aspect-square w-full flex-col items-center justify-center gap-1 rounded-md border border-border bg-[var(--action)] p-1 text-[0.6875rem] outline-none hover:border-[var(--green)] focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-50";

export function ControlsPanel({
  capture,
  onCloseCamera,
  effect,
  onEffect,
  model,
  locked,
  library,
  onReference,
  onUploadFile,
  contextUpdating,
  account,
  signOutAllowed,
}: {
  capture: CameraCapture;
  onCloseCamera: () => void;
  effect: Effect;
  onEffect: (effect: Effect) => void;
  model: RealtimeModel | null;
  locked: boolean;
  library: ReferenceLibrary;
  onReference: (entry: ReferenceEntry) => void;
  onUploadFile: (file: File) => void;
  contextUpdating: boolean;
  account: AccountState;
  signOutAllowed: boolean;
}) {
  const { t, i18n } = useTranslation();
  const fileInput = useRef<HTMLInputElement>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const modelId = useId();
  const effectHeading = useId();
  const referenceHeading = useId();
  const selected = library.selected;
  const tiles = gridEntries(library.references, selected);
  const openChooser = () => fileInput.current?.click();

  return (
    <div className="flex h-full min-h-0 flex-col bg-surface">
      <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto p-4 studio-compact:gap-3 studio-compact:p-3">
        <div className="grid gap-1.5">
          <CameraBox capture={capture} onClose={onCloseCamera} />
          {capture.error && (
            <p role="status" className="text-xs text-destructive">
              {t(`studio.videoError.${capture.error}`)}
            </p>
          )}
        </div>

        <section aria-labelledby={effectHeading} className="grid gap-2">
          <div className="flex items-center justify-between">
            <h2 id={effectHeading} className="text-sm font-semibold">
              {t("studio.effect")}
            </h2>
            <span className="text-xs text-muted-foreground">{creditRateText(t, model, i18n.language)}</span>
          </div>
          <RadioGroup.Root
            aria-labelledby={effectHeading}
            value={effect}
            disabled={locked}
            onValueChange={(value) => onEffect(value as Effect)}
            orientation="horizontal"
            className="grid grid-cols-3 gap-2"
          >
            {effects.map((option) => (
              <RadioGroup.Item
                key={option}
                value={option}
                className="h-9 rounded-md border border-border bg-[var(--action)] px-2 text-xs font-medium outline-none hover:border-[var(--green)] focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50 data-[state=checked]:border-[var(--selected-border)] data-[state=checked]:bg-[var(--selected)] data-[state=checked]:text-[var(--selected-ink)]"
              >
                {t(`studio.effects.${option}`)}
              </RadioGroup.Item>
            ))}
          </RadioGroup.Root>
        </section>

        <div className="grid gap-1.5">
          <label htmlFor={modelId} className="text-sm font-semibold">
            {t("studio.aiModel")}
          </label>
          <select
            id={modelId}
            disabled
            value={model?.id ?? ""}
            className="h-9 rounded-md border border-border bg-[var(--action)] px-2 text-sm disabled:opacity-80"
          >
            <option value={model?.id ?? ""}>{model ? model.name : t("studio.modelUnavailable")}</option>
          </select>
        </div>

        <fieldset disabled={locked} aria-labelledby={referenceHeading} className="grid min-w-0 gap-2">
          <div className="flex items-center justify-between">
            <h2 id={referenceHeading} className="text-sm font-semibold">
              {t("studio.reference")}
            </h2>
            <Tooltip content={t("studio.referenceHint")}>
              <button
                type="button"
                aria-label={t("studio.referenceHelp")}
                className="rounded-full p-0.5 text-muted-foreground outline-none hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring"
              >
                <CircleHelp className="size-4" aria-hidden="true" />
              </button>
            </Tooltip>
          </div>
          <div data-testid="reference-grid" className="grid grid-cols-4 gap-2">
            <button type="button" onClick={openChooser} disabled={library.uploading} className={tileClass}>
              {library.uploading ? (
                <>
                  <Loader2 className="size-4 animate-spin" aria-hidden="true" />
                  {t("studio.uploading")}
                </>
              ) : (
                <>
                  <Upload className="size-4" aria-hidden="true" />
                  {t("studio.upload")}
                </>
              )}
            </button>
            {tiles.map((entry) => (
              <ReferenceTile key={entry.id} entry={entry} selected={entry.id === selected.id} onChoose={onReference} />
            ))}
            <button
              type="button"
              aria-label={t("studio.moreReferences")}
              onClick={() => setPickerOpen(true)}
              className={tileClass}
            >
              <Images className="size-4" aria-hidden="true" />
              {t("studio.more")}
            </button>
          </div>
          <input
            ref={fileInput}
            type="file"
            accept={ACCEPT_ATTRIBUTE}
            aria-label={t("studio.uploadReference")}
            className="sr-only"
            tabIndex={-1}
            onChange={(event) => {
              const file = event.currentTarget.files?.[0];
              // Emptied after every choice, so that the same file can be chosen again.
              event.currentTarget.value = "";
              if (file) onUploadFile(file);
            }}
          />
          <p role="status" className="sr-only">
            {t("studio.selectedReference", { name: selected.name })}
          </p>
          {contextUpdating && <p className="text-xs text-muted-foreground">{t("studio.contextUpdating")}</p>}
          {selected.uploaded && <p className="text-xs text-muted-foreground">{t("studio.referenceUploadNotice")}</p>}
          {library.error && (
            <p role="alert" className="text-xs text-destructive">
              {t(`studio.uploadError.${library.error}`)}
            </p>
          )}
        </fieldset>
        <ReferencePicker
          open={pickerOpen}
          onOpenChange={setPickerOpen}
          references={library.references}
          selected={selected}
          onChoose={onReference}
          onUpload={openChooser}
        />
      </div>
      <AccountPanel account={account} signOutAllowed={signOutAllowed} />
    </div>
  );
}
