// The reference library controller: the list shown, the selection, and the user's own picture.
import { useMutation, useQuery } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { browserImageTools, checkReferenceFile, ReferenceUploadError, type LocalImageTools } from "./fileChecks";
import type { ReferenceUploadReason } from "./fileChecks";
import { demoLibrary, referenceList, selectedEntry, UPLOADED_ID, type ReferenceEntry } from "./library";

export const LIBRARY_QUERY_KEY = ["references", "library"] as const;
const LIBRARY_FRESH_MS = 300000;
const CHECK_RETRY_DELAY_MS = 1000;

/** Decides whether a new reference may become the selection (the screen's rule). */
export type ConfirmReference = (entry: ReferenceEntry) => Promise<boolean>;

export interface ReferenceLibrary {
  references: ReferenceEntry[];
  selected: ReferenceEntry;
  selectReference: (entry: ReferenceEntry) => void;
  uploadReference: (file: File, confirm?: ConfirmReference) => void;
  /** A file check is running. */
  uploading: boolean;
  /** The reason of the last failed file check, or null. */
  error: ReferenceUploadReason | null;
}

export function useReferenceLibrary(tools: LocalImageTools = browserImageTools): ReferenceLibrary {
  const { t } = useTranslation();
  const initial = useMemo(() => demoLibrary(), []);
  const library = useQuery({
    queryKey: LIBRARY_QUERY_KEY,
    queryFn: () => initial,
    initialData: initial,
    staleTime: LIBRARY_FRESH_MS,
  }).data;
  const [userImage, setUserImage] = useState<ReferenceEntry | null>(null);
  const userImageRef = useRef<ReferenceEntry | null>(null);
  const [selectedId, setSelectedId] = useState<string>(() => library[0]?.id ?? "");
  const [error, setError] = useState<ReferenceUploadReason | null>(null);
  const generation = useRef(0);

  // A failing check runs once more a second later; only the second failure is reported.
  const check = useMutation({
    mutationFn: (file: File) => checkReferenceFile(file, tools),
    retry: 1,
    retryDelay: CHECK_RETRY_DELAY_MS,
  });
  const { mutateAsync } = check;

  useEffect(
    () => () => {
      generation.current += 1;
      if (userImageRef.current) tools.revokeObjectURL(userImageRef.current.src);
      userImageRef.current = null;
    },
    [tools],
  );

  const selectReference = useCallback((entry: ReferenceEntry) => {
    generation.current += 1;
    setError(null);
    setSelectedId(entry.id);
  }, []);

  const uploadReference = useCallback(
    (file: File, confirm?: ConfirmReference) => {
      const taken = ++generation.current;
      setError(null);
      const isCurrent = () => generation.current === taken;
      mutateAsync(file).then(
        async (url) => {
          if (!isCurrent()) return tools.revokeObjectURL(url);
          const entry: ReferenceEntry = { id: UPLOADED_ID, src: url, name: file.name, uploaded: true };
          if (confirm) {
            const accepted = await confirm(entry).catch(() => false);
            if (!accepted) return tools.revokeObjectURL(url);
          }
          if (!isCurrent()) return tools.revokeObjectURL(url);
          if (userImageRef.current) tools.revokeObjectURL(userImageRef.current.src);
          userImageRef.current = entry;
          setUserImage(entry);
          setSelectedId(UPLOADED_ID);
        },
        (failure: unknown) => {
          if (isCurrent() && failure instanceof ReferenceUploadError) setError(failure.reason);
        },
      );
    },
    [mutateAsync, tools],
  );

  const named = useMemo(
    () => library.map((entry, index) => ({ ...entry, name: t("studio.referenceName", { number: index + 1 }) })),
    [library, t],
  );
  const references = useMemo(() => referenceList(named, userImage), [named, userImage]);
  const selected = selectedEntry(references, named, selectedId);

  return { references, selected, selectReference, uploadReference, uploading: check.isPending, error };
}
