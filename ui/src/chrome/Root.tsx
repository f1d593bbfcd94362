import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { App } from "./App";
import { CrashBoundary } from "./recovery/CrashBoundary";
import { ThemeProvider } from "./theme/ThemeProvider";
import { TooltipProvider } from "./ui/Tooltip";

/** Crash boundary outermost, then the theme provider, then the application root. */
export function Root({ queryClient }: { queryClient: QueryClient }) {
  return (
    <CrashBoundary>
      <QueryClientProvider client={queryClient}>
        <ThemeProvider>
          <TooltipProvider delayDuration={400}>
            <App />
          </TooltipProvider>
        </ThemeProvider>
      </QueryClientProvider>
    </CrashBoundary>
  );
}
