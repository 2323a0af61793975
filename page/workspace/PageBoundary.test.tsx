import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { bridge } from "../bridge";
import { PageBoundary } from "./PageBoundary";
import { installFakeBridge } from "../testing/fakeBridge";

function Throws({ what }: { what: unknown }): never {
  throw what;
}

// A view that works until it is told to throw, as a view does on bad data.
function Breaks() {
  const [broken, setBroken] = useState(false);
  if (broken) throw new Error("Cannot read properties of undefined (reading 'rows')");
  return (
    <button type="button" onClick={() => setBroken(true)}>
      view
    </button>
  );
}

describe("PageBoundary", () => {
  // React reports each caught error on the console.
  afterEach(() => vi.restoreAllMocks());
  const quiet = () => vi.spyOn(console, "error").mockImplementation(() => {});

  // First: the page's readiness is kept for the whole document.
  it("once it shows the notice, tells the native side that no close listener is coming", () => {
    quiet();
    render(
      <PageBoundary reload={() => {}}>
        <p>views</p>
      </PageBoundary>,
    );
    // still starting: the views may yet listen
    expect(bridge.emit("close-requested", null)).toBe(null);
    cleanup();
    render(
      <PageBoundary reload={() => {}}>
        <Throws what={new Error("boom")} />
      </PageBoundary>,
    );
    expect(bridge.emit("close-requested", null)).toBe(false);
  });

  it("tells the back end that the page stopped, once, so that the page Reload brings takes up what ran", async () => {
    quiet();
    const fake = installFakeBridge({ page_stopped: () => null });
    try {
      render(
        <PageBoundary reload={() => {}}>
          <p>views</p>
        </PageBoundary>,
      );
      expect(fake.callsOf("page_stopped")).toEqual([]);
      cleanup();
      render(
        <PageBoundary reload={() => {}}>
          <Breaks />
        </PageBoundary>,
      );
      await userEvent.click(screen.getByRole("button", { name: "view" }));
      expect(fake.callsOf("page_stopped")).toEqual([{}]);
    } finally {
      fake.restore();
    }
  });

  it("shows the views while nothing throws", () => {
    render(
      <PageBoundary reload={() => {}}>
        <p>views</p>
      </PageBoundary>,
    );
    expect(screen.getByText("views")).toBeTruthy();
    expect(document.querySelector(".page-stopped")).toBeNull();
  });

  it.each([
    ["an error", new TypeError("x is not a function"), "The page stopped: x is not a function"],
    ["a thrown text", "no rows", "The page stopped: no rows"],
  ])("shows the notice with the message of %s in the views' place, and Reload reloads", async (_name, what, notice) => {
    quiet();
    const reload = vi.fn();
    render(
      <PageBoundary reload={reload}>
        <p>views</p>
        <Throws what={what} />
      </PageBoundary>,
    );
    expect(document.querySelector(".page-stopped__text")!.textContent).toBe(notice);
    expect(screen.queryByText("views")).toBeNull();
    expect(reload).not.toHaveBeenCalled();
    await userEvent.setup({ delay: null }).click(screen.getByRole("button", { name: "Reload" }));
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("takes over from views that were shown when one of them throws later", async () => {
    quiet();
    const reload = vi.fn();
    render(
      <PageBoundary reload={reload}>
        <Breaks />
      </PageBoundary>,
    );
    const user = userEvent.setup({ delay: null });
    await user.click(screen.getByRole("button", { name: "view" }));
    expect(document.querySelector(".page-stopped__text")!.textContent).toBe(
      "The page stopped: Cannot read properties of undefined (reading 'rows')",
    );
    await user.click(screen.getByRole("button", { name: "Reload" }));
    expect(reload).toHaveBeenCalledTimes(1);
  });
});
