import { Copy, Minus, PanelLeftClose, PanelLeftOpen, Settings, Square, X } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { notify } from "../../studio/runtime/notify";
import { useUiStore } from "../../studio/runtime/uiStore";
import { commandContext } from "../commands/commandContext";
import { executeCommand } from "../commands/registry";
import { appWindow, platformName, type Platform } from "../shell/shell";
import { Button } from "../ui/Button";
import { Tooltip } from "../ui/Tooltip";
import { useWindowFocused, useWindowFullscreen, useWindowMaximized } from "./useWindowState";
import { ResizeBorders, titleBarPress } from "./windowFrame";

async function runCommand(id: string): Promise<void> {
  const outcome = await executeCommand(id, commandContext);
  if (!outcome.success) await notify(outcome.error ?? "", undefined, { type: "error" });
}

function SidebarButton() {
  const { t } = useTranslation();
  const visible = useUiStore((state) => state.leftSidebarVisible);
  const toggle = useUiStore((state) => state.toggleLeftSidebar);
  const label = visible ? t("titlebar.hideLeftSidebar") : t("titlebar.showLeftSidebar");
  const Icon = visible ? PanelLeftClose : PanelLeftOpen;
  return (
    <Tooltip content={label}>
      <Button
        variant="ghost"
        size="icon"
        aria-label={label}
        aria-expanded={visible}
        onClick={toggle}
        className="no-drag"
      >
        <Icon className="size-4 rtl:-scale-x-100" aria-hidden="true" />
      </Button>
    </Tooltip>
  );
}

function SettingsButton() {
  const { t } = useTranslation();
  return (
    <Tooltip content={t("titlebar.settings")}>
      <Button
        variant="ghost"
        size="icon"
        aria-label={t("titlebar.settings")}
        onClick={() => void runCommand("open-preferences")}
        className="no-drag"
      >
        <Settings className="size-4" aria-hidden="true" />
      </Button>
    </Tooltip>
  );
}

function Title() {
  const { t } = useTranslation();
  return (
    <div className="pointer-events-none absolute inset-x-0 top-0 flex h-full items-center justify-center">
      <span className="text-xs font-medium text-foreground/80">{t("titlebar.default")}</span>
    </div>
  );
}

function Bar({
  drag,
  platform,
  onMouseDown,
  children,
}: {
  drag: boolean;
  platform: Platform;
  onMouseDown?: (event: React.MouseEvent<HTMLElement>) => void;
  children: ReactNode;
}) {
  return (
    <header
      data-platform={platform}
      data-drag-region={drag ? "" : undefined}
      onMouseDown={onMouseDown}
      className={`relative flex h-8 shrink-0 items-center border-b border-border bg-background select-none ${drag ? "drag-region" : ""}`}
    >
      <Title />
      {children}
    </header>
  );
}

// Caption button tooltips and labels are fixed English texts.
function CaptionButton({
  tooltip,
  label,
  destructive,
  onClick,
  children,
}: {
  tooltip: string;
  label: string;
  destructive?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <Tooltip content={tooltip}>
      <button
        type="button"
        aria-label={label}
        onClick={onClick}
        className={`no-drag inline-flex h-8 w-12 items-center justify-center text-foreground/80 transition-colors ${
          destructive ? "hover:bg-destructive hover:text-white" : "hover:bg-foreground/10"
        }`}
      >
        {children}
      </button>
    </Tooltip>
  );
}

/** Maximizes or restores directly, falling back to the toggle command if that throws. */
function useMaximizeOrRestore(): [boolean, () => Promise<void>] {
  const [maximized, refreshMaximized] = useWindowMaximized();
  const maximizeOrRestore = async () => {
    try {
      await (maximized ? appWindow.unmaximize() : appWindow.maximize());
    } catch {
      await runCommand("window-toggle-maximize");
    }
    refreshMaximized();
  };
  return [maximized, maximizeOrRestore];
}

function WindowsTitleBar() {
  const [maximized, maximizeOrRestore] = useMaximizeOrRestore();
  return (
    <Bar drag platform="windows">
      <div className="relative flex items-center ps-1">
        <SidebarButton />
      </div>
      <div className="relative ms-auto flex items-center">
        <div className="pe-1">
          <SettingsButton />
        </div>
        <CaptionButton tooltip="Minimize" label="Minimize window" onClick={() => void runCommand("window-minimize")}>
          <Minus className="size-4" aria-hidden="true" />
        </CaptionButton>
        <CaptionButton
          tooltip={maximized ? "Restore" : "Maximize"}
          label={maximized ? "Restore window" : "Maximize window"}
          onClick={() => void maximizeOrRestore()}
        >
          {maximized ? (
            <Copy className="size-3.5 -scale-x-100" aria-hidden="true" />
          ) : (
            <Square className="size-3.5" aria-hidden="true" />
          )}
        </CaptionButton>
        <CaptionButton tooltip="Close" label="Close window" destructive onClick={() => void runCommand("window-close")}>
          <X className="size-4" aria-hidden="true" />
        </CaptionButton>
      </div>
    </Bar>
  );
}

function useAltKey(): boolean {
  const [alt, setAlt] = useState(false);
  useEffect(() => {
    const update = (event: KeyboardEvent) => setAlt(event.altKey);
    const reset = () => setAlt(false);
    window.addEventListener("keydown", update);
    window.addEventListener("keyup", update);
    window.addEventListener("blur", reset);
    return () => {
      window.removeEventListener("keydown", update);
      window.removeEventListener("keyup", update);
      window.removeEventListener("blur", reset);
    };
  }, []);
  return alt;
}

function TrafficLight({
  label,
  colour,
  focused,
  onClick,
  glyph,
}: {
  label: string;
  colour: string;
  focused: boolean;
  onClick: (event: React.MouseEvent) => void;
  glyph: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      onClick={onClick}
      style={{ backgroundColor: focused ? colour : undefined }}
      className="no-drag flex size-3 items-center justify-center rounded-full bg-foreground/20 text-black/60"
    >
      <span className="opacity-0 group-hover:opacity-100">{glyph}</span>
    </button>
  );
}

function MacTitleBar() {
  const focused = useWindowFocused();
  const alt = useAltKey();
  const [fullscreen] = useWindowFullscreen();
  const third = (event: React.MouseEvent) => {
    if (fullscreen) void runCommand("window-exit-fullscreen");
    else if (alt || event.altKey) void runCommand("window-toggle-maximize");
    else void runCommand("window-fullscreen");
  };
  return (
    <Bar drag platform="macos">
      <div dir="ltr" className="group relative flex items-center gap-2 ps-3 pe-2">
        <TrafficLight
          label="Close window"
          colour="#ff5f57"
          focused={focused}
          onClick={() => void runCommand("window-close")}
          glyph={<X className="size-2" strokeWidth={3} aria-hidden="true" />}
        />
        <TrafficLight
          label="Minimize window"
          colour="#febc2e"
          focused={focused}
          onClick={() => void runCommand("window-minimize")}
          glyph={<Minus className="size-2" strokeWidth={3} aria-hidden="true" />}
        />
        <TrafficLight
          label={alt ? "Maximize window" : "Enter fullscreen"}
          colour="#28c840"
          focused={focused}
          onClick={third}
          glyph={<span className="text-[7px] leading-none font-bold">{alt ? "+" : "⤢"}</span>}
        />
      </div>
      <div className="relative flex items-center">
        <SidebarButton />
      </div>
      <div className="relative ms-auto flex items-center pe-1">
        <SettingsButton />
      </div>
    </Bar>
  );
}

// GNOME's window buttons: round, neutral (the close button too), minimize, maximize and close at
// the end of the bar, with a tint that deepens on hover and press.
function GnomeWindowButton({
  tooltip,
  label,
  onClick,
  children,
}: {
  tooltip: string;
  label: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <Tooltip content={tooltip}>
      <button
        type="button"
        aria-label={label}
        onClick={onClick}
        className="no-drag inline-flex size-6 items-center justify-center rounded-full bg-foreground/10 text-foreground/90 transition-colors outline-none hover:bg-foreground/15 focus-visible:ring-2 focus-visible:ring-ring active:bg-foreground/25"
      >
        {children}
      </button>
    </Tooltip>
  );
}

function LinuxTitleBar() {
  const [maximized, maximizeOrRestore] = useMaximizeOrRestore();
  const [fullscreen] = useWindowFullscreen();
  return (
    <>
      <Bar drag platform="linux" onMouseDown={titleBarPress(() => void maximizeOrRestore())}>
        <div className="relative flex items-center ps-1">
          <SidebarButton />
        </div>
        <div className="relative ms-auto flex items-center gap-2.5 pe-2">
          <SettingsButton />
          <GnomeWindowButton
            tooltip="Minimize"
            label="Minimize window"
            onClick={() => void runCommand("window-minimize")}
          >
            <Minus className="size-3.5" strokeWidth={2.25} aria-hidden="true" />
          </GnomeWindowButton>
          <GnomeWindowButton
            tooltip={maximized ? "Restore" : "Maximize"}
            label={maximized ? "Restore window" : "Maximize window"}
            onClick={() => void maximizeOrRestore()}
          >
            {maximized ? (
              <Copy className="size-3 -scale-x-100" strokeWidth={2.25} aria-hidden="true" />
            ) : (
              <Square className="size-3" strokeWidth={2.25} aria-hidden="true" />
            )}
          </GnomeWindowButton>
          <GnomeWindowButton tooltip="Close" label="Close window" onClick={() => void runCommand("window-close")}>
            <X className="size-3.5" strokeWidth={2.25} aria-hidden="true" />
          </GnomeWindowButton>
        </div>
      </Bar>
      {!maximized && !fullscreen && <ResizeBorders />}
    </>
  );
}

export function TitleBar() {
  const [platform] = useState(platformName);
  if (platform === "windows") return <WindowsTitleBar />;
  if (platform === "macos") return <MacTitleBar />;
  return <LinuxTitleBar />;
}
