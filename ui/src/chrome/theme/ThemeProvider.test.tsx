import { QueryClientProvider } from "@tanstack/react-query";
import { act, render, screen, waitFor } from "@testing-library/react";
import { useEffect } from "react";
import { describe, expect, it } from "vitest";
import { installFakeHost } from "../../testing/fakeHost.js";
import { mockColorScheme } from "../../testing/matchMedia";
import { createQueryClient } from "../../studio/runtime/queryClient";
import themeBootScript from "../../../public/theme-boot.js?raw";
import { ThemeProvider, useTheme, type ThemeContextValue } from "./ThemeProvider";

let api: ThemeContextValue;
function Probe() {
  const theme = useTheme();
  useEffect(() => {
    api = theme;
  });
  return <span data-testid="theme">{theme.theme}</span>;
}

function renderProvider() {
  const client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <ThemeProvider>
        <Probe />
      </ThemeProvider>
    </QueryClientProvider>,
  );
  return client;
}

const rootClasses = () => [...document.documentElement.classList].sort();

describe("ThemeProvider", () => {
  it("starts from local storage, adopts the stored preference once, and keeps a later choice", async () => {
    mockColorScheme(false);
    window.localStorage.setItem("ui-theme", "dark");
    const host = installFakeHost({ preferences: { theme: "light", language: null } });
    host.pause("load_preferences");
    const client = renderProvider();
    expect(screen.getByTestId("theme")).toHaveTextContent("dark");
    expect(rootClasses()).toEqual(["dark"]);

    host.resume("load_preferences");
    await waitFor(() => expect(rootClasses()).toEqual(["light"]));
    // Adoption does not write local storage.
    expect(window.localStorage.getItem("ui-theme")).toBe("dark");

    act(() => api.setTheme("dark"));
    expect(rootClasses()).toEqual(["dark"]);
    expect(window.localStorage.getItem("ui-theme")).toBe("dark");
    // A later delivery of the stored record never overwrites the choice.
    await act(() => client.refetchQueries({ queryKey: ["preferences"] }));
    expect(rootClasses()).toEqual(["dark"]);
  });

  it("a choice made before the preferences arrive is not overwritten by them", async () => {
    mockColorScheme(false);
    const host = installFakeHost({ preferences: { theme: "light", language: null } });
    host.pause("load_preferences");
    renderProvider();
    act(() => api.setTheme("dark"));
    host.resume("load_preferences");
    await waitFor(() => expect(host.callsOf("load_preferences")).toHaveLength(1));
    await act(async () => {});
    expect(rootClasses()).toEqual(["dark"]);
  });

  it("follows the operating system's colour scheme live while the theme is system", async () => {
    const scheme = mockColorScheme(false);
    installFakeHost();
    renderProvider();
    await waitFor(() => expect(rootClasses()).toEqual(["light"]));
    act(() => scheme.setDark(true));
    expect(rootClasses()).toEqual(["dark"]);
    act(() => scheme.setDark(false));
    expect(rootClasses()).toEqual(["light"]);

    act(() => api.setTheme("light"));
    expect(scheme.listenerCount()).toBe(0);
    act(() => scheme.setDark(true));
    expect(rootClasses()).toEqual(["light"]);
  });

  it.each([
    ["dark", ["dark"]],
    ["light", ["light"]],
    ["blue", ["light"]],
  ])("a stored theme %s renders the classes %j", async (theme, classes) => {
    mockColorScheme(true);
    installFakeHost({ preferences: { theme, language: null } });
    renderProvider();
    await waitFor(() => expect(screen.getByTestId("theme")).toHaveTextContent(theme));
    expect(rootClasses()).toEqual(classes);
  });

  it("starts with system when local storage has no theme", () => {
    mockColorScheme(true);
    renderProvider();
    expect(screen.getByTestId("theme")).toHaveTextContent("system");
    expect(rootClasses()).toEqual(["dark"]);
  });
});

describe("the page's head script", () => {
  // The same text that index.html loads before the UI's own scripts, run as global code.
  const runBootScript = () => {
    (0, eval)(themeBootScript);
  };

  it.each([
    ["dark", false, ["dark"]],
    ["light", true, ["light"]],
    ["system", true, ["dark"]],
    ["system", false, ["light"]],
    [null, true, ["dark"]],
    ["blue", true, ["light"]],
  ])("with ui-theme %j and a dark system %s sets %j before the UI runs", (stored, systemDark, classes) => {
    mockColorScheme(systemDark);
    if (stored !== null) window.localStorage.setItem("ui-theme", stored);
    document.documentElement.classList.add("light", "dark");
    runBootScript();
    expect(rootClasses()).toEqual(classes);
  });
});
