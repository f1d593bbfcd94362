import type { QueryClient } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import { Root } from "../chrome/Root";
import { createQueryClient } from "../studio/runtime/queryClient";

/** The whole UI as main.tsx mounts it, with a fresh request cache. */
export function renderRoot(queryClient: QueryClient = createQueryClient()) {
  return { queryClient, ...render(<Root queryClient={queryClient} />) };
}
