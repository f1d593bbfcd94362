import type { AccountState } from "./account/useAccount";
import { useUiStore } from "./runtime/uiStore";
import { StudioScreen } from "./screen/StudioScreen";

// The studio's place in the window below the title bar. The app root hands down the account; the
// chrome's "Toggle Left Sidebar" shows or hides the controls panel.
export function StudioWorkspace({ account }: { account: AccountState }) {
  const controlsShown = useUiStore((state) => state.leftSidebarVisible);
  return <StudioScreen account={account} controlsShown={controlsShown} />;
}
