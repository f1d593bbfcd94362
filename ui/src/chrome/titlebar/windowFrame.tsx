// The frame that a window without a native frame draws itself (Linux): moving the window from its
// title bar and resizing it from its border, both carried out by the shell with the pointer.
import type { CSSProperties, MouseEvent as ReactMouseEvent } from "react";
import { logger } from "../../studio/runtime/logger";
import { appWindow, type WindowEdge } from "../shell/shell";

/** How far the pointer moves with the button down before a press becomes a move (GTK's default). */
export const DRAG_THRESHOLD_PX = 8;

// Presses on these stay theirs: a button in the bar is not a handle for the window.
const INTERACTIVE = "button, a, input, select, textarea, [role='button'], [data-no-drag]";

/**
 * The title bar's primary-button press: a double press toggles maximize; a press that then moves
 * past the threshold asks the shell to move the window (as GTK's own title bars do, so a click or
 * a double-click never starts a move).
 */
export function titleBarPress(toggleMaximize: () => void) {
  return (event: ReactMouseEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest(INTERACTIVE)) return;
    // No text selection and no focus change from the bar itself.
    event.preventDefault();
    if (event.detail >= 2) {
      toggleMaximize();
      return;
    }
    const { screenX: startX, screenY: startY } = event;
    const stop = () => {
      window.removeEventListener("mousemove", onMove, true);
      window.removeEventListener("mouseup", stop, true);
      window.removeEventListener("blur", stop);
    };
    const onMove = (move: MouseEvent) => {
      if ((move.buttons & 1) === 0) {
        stop();
        return;
      }
      if (Math.abs(move.screenX - startX) < DRAG_THRESHOLD_PX && Math.abs(move.screenY - startY) < DRAG_THRESHOLD_PX) {
        return;
      }
      stop();
      appWindow.startDrag().catch((error: unknown) => logger.warn("Could not move the window", { error }));
    };
    window.addEventListener("mousemove", onMove, true);
    window.addEventListener("mouseup", stop, true);
    window.addEventListener("blur", stop);
  };
}

const EDGE_PX = 4;
const CORNER_PX = 12;

// Physical sides: a right-to-left page keeps its east border on the right.
const borders: Array<{ edge: WindowEdge; cursor: string; style: CSSProperties }> = [
  { edge: "north", cursor: "n-resize", style: { top: 0, left: CORNER_PX, right: CORNER_PX, height: EDGE_PX } },
  { edge: "south", cursor: "s-resize", style: { bottom: 0, left: CORNER_PX, right: CORNER_PX, height: EDGE_PX } },
  { edge: "west", cursor: "w-resize", style: { left: 0, top: CORNER_PX, bottom: CORNER_PX, width: EDGE_PX } },
  { edge: "east", cursor: "e-resize", style: { right: 0, top: CORNER_PX, bottom: CORNER_PX, width: EDGE_PX } },
  { edge: "north-west", cursor: "nw-resize", style: { top: 0, left: 0, width: CORNER_PX, height: CORNER_PX } },
  { edge: "north-east", cursor: "ne-resize", style: { top: 0, right: 0, width: CORNER_PX, height: CORNER_PX } },
  { edge: "south-west", cursor: "sw-resize", style: { bottom: 0, left: 0, width: CORNER_PX, height: CORNER_PX } },
  { edge: "south-east", cursor: "se-resize", style: { bottom: 0, right: 0, width: CORNER_PX, height: CORNER_PX } },
];

function startResize(edge: WindowEdge) {
  return (event: ReactMouseEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    appWindow.startResize(edge).catch((error: unknown) => logger.warn("Could not resize the window", { error }));
  };
}

/** Invisible handles along the window's border and in its corners. */
export function ResizeBorders() {
  return (
    <div data-window-resize-borders="" aria-hidden="true">
      {borders.map(({ edge, cursor, style }) => (
        <div
          key={edge}
          data-edge={edge}
          onMouseDown={startResize(edge)}
          // Above dialogs and their overlays; a modal dialog turns the body's pointer events off.
          style={{ position: "fixed", zIndex: 100, pointerEvents: "auto", cursor, ...style }}
        />
      ))}
    </div>
  );
}
