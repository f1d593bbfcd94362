import { Check, ImageOff } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { ReferenceEntry } from "./library";

/** One reference: its picture (cropped to fill, centred at 28 % from the top) as a pressable button. */
export function ReferenceTile({
  entry,
  selected,
  disabled,
  showName = false,
  onChoose,
}: {
  entry: ReferenceEntry;
  selected: boolean;
  disabled?: boolean;
  showName?: boolean;
  onChoose: (entry: ReferenceEntry) => void;
}) {
  const { t } = useTranslation();
  const [failedSrc, setFailedSrc] = useState<string | null>(null);
  const failed = failedSrc === entry.src;
  return (
    <div className="flex min-w-0 flex-col gap-1">
      <button
        type="button"
        aria-label={t("studio.useReference", { name: entry.name })}
        aria-pressed={selected}
        title={entry.name}
        disabled={disabled}
        onClick={() => onChoose(entry)}
        className={`relative aspect-square w-full overflow-hidden rounded-md border bg-[var(--action)] outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50 ${
          selected
            ? "border-[var(--selected-border)] ring-2 ring-[var(--brand)]"
            : "border-border hover:border-[var(--green)]"
        }`}
      >
        {failed ? (
          <span className="flex size-full flex-col items-center justify-center gap-1 p-1 text-[0.625rem] text-muted-foreground">
            <ImageOff className="size-4" aria-hidden="true" />
            {t("studio.imageUnavailable")}
          </span>
        ) : (
          <img
            src={entry.src}
            alt=""
            loading="lazy"
            draggable={false}
            onError={() => setFailedSrc(entry.src)}
            className="size-full object-cover"
            style={{ objectPosition: "50% 28%" }}
          />
        )}
        {selected && (
          <span
            aria-hidden="true"
            className="absolute end-1 top-1 flex size-4 items-center justify-center rounded-full bg-brand text-brand-ink"
          >
            <Check className="size-3" />
          </span>
        )}
      </button>
      {showName && <span className="truncate text-center text-xs">{entry.name}</span>}
    </div>
  );
}
