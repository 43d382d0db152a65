// Runs before the first paint so that a dark page never flashes light. The application reads
// the same key with the same rules once it starts (src/theme.ts).
(function () {
  try {
    var theme = localStorage.getItem("norvik-ui-theme");
    if (theme !== "light" && theme !== "dark") theme = "system";
    var dark =
      theme === "dark" ||
      (theme === "system" && window.matchMedia("(prefers-color-scheme: dark)").matches);
    var root = document.documentElement;
    if (dark) root.classList.add("dark");
    else root.classList.remove("dark");
    root.style.colorScheme = dark ? "dark" : "light";
  } catch (e) {}
})();
