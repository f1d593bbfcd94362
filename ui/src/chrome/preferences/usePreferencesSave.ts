import { useMutation, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { savePreferences, type AppPreferences } from "../../studio/runtime/commands";
import { logger } from "../../studio/runtime/logger";
import { errorText } from "../errorText";
import { fixedEnglish } from "../i18n/fixedEnglish";
import { PREFERENCES_QUERY_KEY } from "./preferencesQuery";

/** The one save shared by the theme and the language choice (toast texts are fixed English). */
export function usePreferencesSave() {
  const queryClient = useQueryClient();
  return useMutation({
    // A failed save is reported once; the user chooses again if they want to.
    retry: false,
    mutationFn: async (preferences: AppPreferences) => {
      logger.debug("Saving preferences to backend");
      let failure: unknown;
      try {
        const result = await savePreferences(preferences);
        if (result.status === "ok") return preferences;
        failure = result.error;
      } catch (error) {
        failure = error;
      }
      logger.error("Failed to save preferences", { error: failure, preferences });
      throw failure instanceof Error ? failure : new Error(errorText(failure));
    },
    onSuccess: (saved) => {
      logger.info("Preferences saved successfully");
      queryClient.setQueryData(PREFERENCES_QUERY_KEY, saved);
      logger.info("Preferences cache updated");
      toast.success(fixedEnglish("Preferences saved"));
    },
    onError: (error) => {
      toast.error(fixedEnglish("Failed to save preferences"), { description: fixedEnglish(errorText(error)) });
    },
  });
}
