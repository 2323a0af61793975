import { describe, expect, it } from "vitest";
import { Channel, bridge, invoke, listen } from "./bridge";
import { installFakeBridge } from "./testing/fakeBridge";

describe("bridge", () => {
  it("passes a channel as its id and delivers its messages in order until closed", async () => {
    const fake = installFakeBridge({ scan: () => null });
    const seen: unknown[] = [];
    const ch = new Channel<number>((m) => seen.push(m));
    await invoke("scan", { onEvent: ch, n: 1 });
    expect(fake.calls[0].args).toEqual({ onEvent: { __channel__: ch.id }, n: 1 });
    bridge.channel(ch.id, 1);
    bridge.channel(ch.id, 2);
    ch.close();
    bridge.channel(ch.id, 3);
    expect(seen).toEqual([1, 2]);
    fake.restore();
  });

  it("delivers events to listeners of that name until unlistened", async () => {
    const fake = installFakeBridge();
    const got: string[] = [];
    const un = await listen<null>("close-requested", (e) => got.push(e.event));
    await listen<null>("other", () => got.push("other"));
    bridge.emit("close-requested", null);
    un();
    bridge.emit("close-requested", null);
    expect(got).toEqual(["close-requested"]);
    expect(fake.callsOf("plugin:event|unlisten")).toHaveLength(1);
    fake.restore();
  });

  it("rejects with the back end's text", async () => {
    const fake = installFakeBridge();
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
    fake.restore();
  });
});
