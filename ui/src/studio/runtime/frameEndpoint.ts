import { getHostBridge } from "./hostBridge";

let frameUrl: string | undefined;

/** The `vcam` frame endpoint, built on first use and identical for the rest of the page's life. */
export function frameEndpointUrl(): string {
  frameUrl ??= getHostBridge()?.vcamUrl("/frame") ?? "vcam://localhost/frame";
  return frameUrl;
}
