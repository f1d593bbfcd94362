import { Component, type ErrorInfo, type ReactNode } from "react";
import { logger } from "../../studio/runtime/logger";
import { errorText } from "../errorText";
import { saveCrashState } from "./recovery";
import { RecoveryScreen } from "./RecoveryScreen";

interface CrashBoundaryState {
  hasError: boolean;
  error: unknown;
  errorInfo: ErrorInfo | null;
}

const initialState: CrashBoundaryState = { hasError: false, error: null, errorInfo: null };

// Anything can be thrown; an object with a message text is read like an error.
function messageOf(error: unknown): string {
  if (typeof error === "object" && error !== null && "message" in error) {
    if (typeof error.message === "string") return error.message;
  }
  return errorText(error);
}

function stackOf(error: unknown): string | undefined {
  return error instanceof Error || (typeof error === "object" && error !== null && "stack" in error)
    ? (error as { stack?: unknown }).stack?.toString()
    : undefined;
}

/** The outermost element: a rendering failure anywhere below replaces the page with the recovery screen. */
export class CrashBoundary extends Component<{ children: ReactNode }, CrashBoundaryState> {
  state: CrashBoundaryState = initialState;

  static getDerivedStateFromError(error: unknown): Partial<CrashBoundaryState> {
    return { hasError: true, error };
  }

  componentDidCatch(error: unknown, errorInfo: ErrorInfo): void {
    logger.error("Application crashed", { message: messageOf(error), stack: stackOf(error) });
    this.setState({ errorInfo });
    // The recovery screen is already showing; the save runs behind it.
    void this.saveCrashData(error, errorInfo);
  }

  saveCrashData = async (error: unknown, errorInfo: ErrorInfo): Promise<void> => {
    try {
      const componentStack = errorInfo.componentStack ?? "";
      await saveCrashState(
        { url: window.location.href, userAgent: navigator.userAgent, timestamp: new Date().toISOString() },
        {
          error: messageOf(error),
          stack: stackOf(error) || "No stack trace available",
          ...(componentStack ? { componentStack } : {}),
        },
      );
    } catch (saveError) {
      logger.error("Failed to save crash data", { saveError });
    }
  };

  handleReload = (): void => {
    window.location.reload();
  };

  handleReset = (): void => {
    this.setState(initialState);
  };

  render(): ReactNode {
    if (this.state.hasError) {
      return <RecoveryScreen onReload={this.handleReload} onReset={this.handleReset} />;
    }
    return this.props.children;
  }
}
