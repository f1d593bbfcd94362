import type { LucideIcon } from "lucide-react";
import type { NotificationType } from "../../studio/runtime/notify";

export interface CommandContext {
  openPreferences: () => void;
  showToast: (message: string, type?: NotificationType) => void;
}

export interface UiCommand {
  id: string;
  labelKey: string;
  descriptionKey?: string;
  icon?: LucideIcon;
  /** "other" when absent. */
  group?: string;
  /** Display text only; no key listener is attached for it. */
  shortcut?: string;
  /** Kept with the command; not used for matching. */
  keywords?: string[];
  execute: (context: CommandContext) => void | Promise<void>;
  isAvailable?: (context: CommandContext) => boolean;
}

export interface CommandOutcome {
  success: boolean;
  error?: string;
}

type Translate = (key: string) => string;

const commands = new Map<string, UiCommand>();

/** A later command with the same id replaces the earlier one. */
export function registerCommands(list: UiCommand[]): void {
  for (const command of list) commands.set(command.id, command);
}

export function getCommand(id: string): UiCommand | undefined {
  return commands.get(id);
}

export function listCommands(context: CommandContext, query: string, translate: Translate): UiCommand[] {
  const available = [...commands.values()].filter((command) => command.isAvailable?.(context) ?? true);
  const needle = query.trim().toLowerCase();
  if (!needle) return available;
  return available.filter(
    (command) =>
      translate(command.labelKey).toLowerCase().includes(needle) ||
      (command.descriptionKey !== undefined && translate(command.descriptionKey).toLowerCase().includes(needle)),
  );
}

export async function executeCommand(id: string, context: CommandContext): Promise<CommandOutcome> {
  const command = commands.get(id);
  if (!command) return { success: false, error: `Command '${id}' not found` };
  if (command.isAvailable && !command.isAvailable(context)) {
    return { success: false, error: `Command '${id}' is not available` };
  }
  try {
    await command.execute(context);
    return { success: true };
  } catch (error) {
    const message = error instanceof Error ? error.message : "Unknown error";
    return { success: false, error: `Failed to execute command '${id}': ${message}` };
  }
}

/** For tests: start from an empty registry. */
export function clearCommandsForTests(): void {
  commands.clear();
}
