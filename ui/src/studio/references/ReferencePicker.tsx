import { Upload, X } from "lucide-react";
import { Dialog } from "radix-ui";
import { useTranslation } from "react-i18next";
import type { ReferenceEntry } from "./library";
import { ReferenceTile } from "./ReferenceTile";

/** Every reference in a scrolling grid; choosing a tile or Upload closes it. */
export function ReferencePicker({
  open,
  onOpenChange,
  references,
  selected,
  onChoose,
  onUpload,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  references: readonly ReferenceEntry[];
  selected: ReferenceEntry;
  onChoose: (entry: ReferenceEntry) => void;
  onUpload: () => void;
}) {
  const { t } = useTranslation();
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content className="fixed top-1/2 left-1/2 z-50 grid w-[min(36rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 gap-3 rounded-lg border border-border bg-popover p-5 text-popover-foreground shadow-lg">
          <div className="flex items-start justify-between gap-3">
            <div className="grid gap-1">
              <Dialog.Title className="text-base font-semibold">{t("studio.pickerTitle")}</Dialog.Title>
              <Dialog.Description className="text-sm text-muted-foreground">
                {t("studio.pickerDescription")}
              </Dialog.Description>
            </div>
            <Dialog.Close
              aria-label={t("studio.closePicker")}
              className="rounded-md p-1 outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring"
            >
              <X className="size-4" aria-hidden="true" />
            </Dialog.Close>
          </div>
          <div
            data-testid="picker-grid"
            className="grid grid-cols-4 gap-2 overflow-y-auto pe-1 picker-narrow:grid-cols-3"
            style={{ maxHeight: "min(52vh, 460px)" }}
          >
            {references.map((entry) => (
              <ReferenceTile
                key={entry.id}
                entry={entry}
                selected={entry.id === selected.id}
                showName
                onChoose={(chosen) => {
                  onOpenChange(false);
                  onChoose(chosen);
                }}
              />
            ))}
          </div>
          <div className="flex items-center justify-between gap-3 border-t border-border pt-3">
            <span className="text-xs text-muted-foreground">{t("studio.uploadFormats")}</span>
            <button
              type="button"
              onClick={() => {
                onOpenChange(false);
                onUpload();
              }}
              className="inline-flex h-8 items-center gap-2 rounded-md border border-border px-3 text-sm font-medium outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring"
            >
              <Upload className="size-4" aria-hidden="true" />
              {t("studio.upload")}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
