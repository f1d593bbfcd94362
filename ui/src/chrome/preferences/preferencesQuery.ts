import { queryOptions, useQuery } from "@tanstack/react-query";
import { loadPreferences, type AppPreferences, type CommandResult } from "../../studio/runtime/commands";
import { logger } from "../../studio/runtime/logger";

export const PREFERENCES_QUERY_KEY = ["preferences"] as const;

export const defaultPreferences = (): AppPreferences => ({ theme: "system", language: null });

/** Never fails: whatever goes wrong, the page runs on the defaults. */
export async function fetchPreferences(): Promise<AppPreferences> {
  logger.debug("Loading preferences from backend");
  let result: CommandResult<AppPreferences, unknown>;
  try {
    result = await loadPreferences();
  } catch (error) {
    result = { status: "error", error };
  }
  if (result.status === "error") {
    logger.warn("Failed to load preferences, using defaults", { error: result.error });
    return defaultPreferences();
  }
  logger.info("Preferences loaded successfully", { preferences: result.data });
  return result.data;
}

export const preferencesQueryOptions = queryOptions({
  queryKey: PREFERENCES_QUERY_KEY,
  queryFn: fetchPreferences,
  staleTime: 300000,
  gcTime: 600000,
});

export const usePreferencesQuery = () => useQuery(preferencesQueryOptions);
