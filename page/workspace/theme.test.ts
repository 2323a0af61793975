import { afterEach, describe, expect, it } from "vitest";
import { followVisibility } from "./theme";

let state: DocumentVisibilityState = "visible";
Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
const changeTo = (next: DocumentVisibilityState) => {
  state = next;
  document.dispatchEvent(new Event("visibilitychange"));
};
const marked = () => document.documentElement.hasAttribute("data-hidden");

afterEach(() => {
  state = "visible";
  document.documentElement.removeAttribute("data-hidden");
});

describe("animations of a hidden page", () => {
  it.each([
    ["visible", false],
    ["hidden", true],
  ] as const)("a page that starts %s is marked %s", (start, expected) => {
    state = start;
    const stop = followVisibility();
    expect(marked()).toBe(expected);
    stop();
  });

  it("follows each change until stopped", () => {
    const stop = followVisibility();
    changeTo("hidden");
    expect(marked()).toBe(true);
    changeTo("visible");
    expect(marked()).toBe(false);
    changeTo("hidden");
    stop();
    changeTo("visible");
    expect(marked()).toBe(true);
  });
});
