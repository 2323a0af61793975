export const themeStorageKey = "theme";

/** A stored non-empty value means dark only when it is "dark"; nothing stored means dark. */
export function readDarkTheme(): boolean {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(themeStorageKey);
  } catch {
    // Storage switched off: the default applies.
  }
  return stored ? stored === "dark" : true;
}

export function applyTheme(dark: boolean): void {
  const name = dark ? "dark" : "light";
  document.documentElement.setAttribute("data-theme", name);
  try {
    localStorage.setItem(themeStorageKey, name);
  } catch {
    // A refused write must not stop the page.
  }
}

/**
 * Marks the document while it is hidden (window unmapped, minimised or
 * covered), which pauses the endless animations: nobody sees them, and each
 * step would still cost a redraw. Returns the function that stops following.
 */
export function followVisibility(doc: Document = document): () => void {
  const mark = () => doc.documentElement.toggleAttribute("data-hidden", doc.visibilityState === "hidden");
  mark();
  doc.addEventListener("visibilitychange", mark);
  return () => doc.removeEventListener("visibilitychange", mark);
}
