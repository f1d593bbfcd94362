import { Command } from "cmdk";
import { Search } from "lucide-react";
import { Dialog, VisuallyHidden } from "radix-ui";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { notify } from "../../studio/runtime/notify";
import { useUiStore } from "../../studio/runtime/uiStore";
import { hasTranslation } from "../i18n/i18n";
import { commandContext } from "./commandContext";
import { executeCommand, listCommands, type UiCommand } from "./registry";

interface CommandGroup {
  name: string;
  commands: UiCommand[];
}

/** Groups in order of first appearance; commands without a group go under "other". */
export function groupCommands(commands: UiCommand[]): CommandGroup[] {
  const groups = new Map<string, UiCommand[]>();
  for (const command of commands) {
    const name = command.group ?? "other";
    const members = groups.get(name) ?? [];
    members.push(command);
    groups.set(name, members);
  }
  return [...groups].map(([name, members]) => ({ name, commands: members }));
}

export function CommandPalette() {
  const { t } = useTranslation();
  const open = useUiStore((state) => state.commandPaletteOpen);
  const setOpen = useUiStore((state) => state.setCommandPaletteOpen);

  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content className="fixed top-[18%] left-1/2 z-50 w-[min(36rem,calc(100vw-2rem))] -translate-x-1/2 overflow-hidden rounded-lg border border-border bg-popover text-popover-foreground shadow-xl">
          <VisuallyHidden.Root>
            <Dialog.Title>{t("commandPalette.title")}</Dialog.Title>
            <Dialog.Description>{t("commandPalette.placeholder")}</Dialog.Description>
          </VisuallyHidden.Root>
          <PaletteCommands close={() => setOpen(false)} />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// Mounted only while the palette is open: however it closes (Escape, outside click, Mod+K,
// choosing an item), the query goes with it.
function PaletteCommands({ close }: { close: () => void }) {
  const { t } = useTranslation();
  // Availability depends on the sidebar flag; re-list when it changes.
  useUiStore((state) => state.leftSidebarVisible);
  const [query, setQuery] = useState("");

  const groupHeading = (group: string) => {
    const key = `commands.group.${group}`;
    return hasTranslation(key) ? t(key) : group.charAt(0).toUpperCase() + group.slice(1);
  };

  const choose = async (id: string) => {
    close();
    const outcome = await executeCommand(id, commandContext);
    if (!outcome.success) await notify(outcome.error ?? "", undefined, { type: "error" });
  };

  const groups = groupCommands(listCommands(commandContext, query, t));

  return (
    <>
      {/* listCommands is the one filter, on the translated texts; the list must not filter again. */}
      <Command label={t("commandPalette.title")} loop shouldFilter={false}>
        <div className="flex items-center gap-2 border-b border-border px-3">
          <Search className="size-4 shrink-0 opacity-50" aria-hidden="true" />
          <Command.Input
            value={query}
            onValueChange={setQuery}
            placeholder={t("commandPalette.placeholder")}
            className="h-11 w-full bg-transparent text-sm outline-none placeholder:text-muted-foreground"
          />
        </div>
        <Command.List className="max-h-80 overflow-y-auto p-1">
          <Command.Empty className="py-6 text-center text-sm text-muted-foreground">
            {t("commandPalette.noResults")}
          </Command.Empty>
          {groups.map((group) => (
            <Command.Group
              key={group.name}
              heading={groupHeading(group.name)}
              className="[&_[cmdk-group-heading]]:px-2 [&_[cmdk-group-heading]]:py-1.5 [&_[cmdk-group-heading]]:text-xs [&_[cmdk-group-heading]]:font-medium [&_[cmdk-group-heading]]:text-muted-foreground"
            >
              {group.commands.map((command) => {
                const Icon = command.icon;
                // Named by the label alone; the description and the shortcut describe it.
                const descriptionId = `command-${command.id}-description`;
                const shortcutId = `command-${command.id}-shortcut`;
                const describedBy = [
                  command.descriptionKey ? descriptionId : "",
                  command.shortcut ? shortcutId : "",
                ].filter(Boolean);
                return (
                  <Command.Item
                    key={command.id}
                    value={command.id}
                    onSelect={() => void choose(command.id)}
                    aria-label={t(command.labelKey)}
                    aria-describedby={describedBy.length > 0 ? describedBy.join(" ") : undefined}
                    className="flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none select-none data-[selected=true]:bg-accent data-[selected=true]:text-accent-foreground"
                  >
                    {Icon && <Icon className="size-4 shrink-0 opacity-70" aria-hidden="true" />}
                    <span>{t(command.labelKey)}</span>
                    {command.descriptionKey && (
                      <span id={descriptionId} className="ms-auto truncate text-xs text-muted-foreground">
                        {t(command.descriptionKey)}
                      </span>
                    )}
                    {command.shortcut && (
                      <kbd
                        id={shortcutId}
                        dir="ltr"
                        className={`${command.descriptionKey ? "ms-2" : "ms-auto"} rounded border border-border px-1.5 font-sans text-[0.7rem] text-muted-foreground`}
                      >
                        {command.shortcut}
                      </kbd>
                    )}
                  </Command.Item>
                );
              })}
            </Command.Group>
          ))}
        </Command.List>
      </Command>
    </>
  );
}
