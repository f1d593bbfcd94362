import { TriangleAlert } from "lucide-react";
import { useEffect, useRef } from "react";
import { Button } from "../ui/Button";

// Fixed English texts: the localisation layer may be what failed. They keep their own direction
// in a right-to-left page, and the screen takes the focus from whatever was lost with the page.
export function RecoveryScreen({ onReload, onReset }: { onReload: () => void; onReset: () => void }) {
  const screen = useRef<HTMLDivElement>(null);
  useEffect(() => screen.current?.focus(), []);
  return (
    <div
      ref={screen}
      role="alert"
      dir="ltr"
      lang="en"
      tabIndex={-1}
      className="flex h-screen w-screen items-center justify-center bg-background p-6 text-foreground outline-none"
    >
      <div className="flex max-w-md flex-col items-center gap-4 text-center">
        <div className="flex size-14 items-center justify-center rounded-full bg-destructive/10">
          <TriangleAlert className="size-7 text-destructive" aria-hidden="true" />
        </div>
        <h1 className="text-xl font-semibold">Something went wrong</h1>
        <p className="text-sm text-muted-foreground">
          The application encountered an unexpected error. Your data has been saved automatically.
        </p>
        <div className="mt-2 flex gap-3">
          <Button onClick={onReload}>Reload Application</Button>
          <Button variant="outline" onClick={onReset}>
            Try Again
          </Button>
        </div>
      </div>
    </div>
  );
}
