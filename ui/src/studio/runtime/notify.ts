import { toast } from "sonner";
import { sendNativeNotification } from "./commands";
import { logger } from "./logger";

export type NotificationType = "success" | "error" | "warning" | "info";

export interface NotifyOptions {
  type?: NotificationType;
  native?: boolean;
  duration?: number;
}

function toastText(title: string, message?: string): string {
  return message ? `${title}: ${message}` : title;
}

// Any other type text shows as info.
function showToast(text: string, type: string, duration?: number): void {
  const options = duration === undefined ? undefined : { duration };
  switch (type) {
    case "success":
      toast.success(text, options);
      break;
    case "error":
      toast.error(text, options);
      break;
    case "warning":
      toast.warning(text, options);
      break;
    default:
      toast.info(text, options);
  }
}

export async function notify(title: string, message?: string, options: NotifyOptions = {}): Promise<void> {
  const { type = "info", native = false, duration } = options;
  try {
    if (native) {
      logger.debug("Sending native notification", { title, message, type });
      const result = await sendNativeNotification(title, message ?? null);
      if (result.status === "error") throw new Error(result.error);
      return;
    }
    logger.debug("Sending toast notification");
    showToast(toastText(title, message), type, duration);
  } catch (error) {
    logger.error("Failed to send notification", { title, message, error });
    if (native) showToast(toastText(title, message), "error", duration);
  }
}

export const success = (title: string, message?: string, native = false) =>
  notify(title, message, { type: "success", native });
export const error = (title: string, message?: string, native = false) =>
  notify(title, message, { type: "error", native });
export const info = (title: string, message?: string, native = false) =>
  notify(title, message, { type: "info", native });
export const warning = (title: string, message?: string, native = false) =>
  notify(title, message, { type: "warning", native });
