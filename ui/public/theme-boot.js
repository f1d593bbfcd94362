// Runs in the document's head, before anything is drawn: the theme kept in local storage is on the
// root element from the first paint, so a dark page never flashes light while the UI loads. The
// theme provider takes over once the UI runs.
(function () {
  var root = document.documentElement;
  var theme = "system";
  try {
    theme = window.localStorage.getItem("ui-theme") || "system";
  } catch {
    // Storage unavailable: follow the system.
  }
  var dark = theme === "dark";
  if (theme === "system") {
    try {
      dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
    } catch {
      dark = false;
    }
  }
  root.classList.remove("light", "dark");
  root.classList.add(dark ? "dark" : "light");
})();
