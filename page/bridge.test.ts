import { afterEach, describe, expect, it } from "vitest";
import { Channel, bridge, invoke, listen, markViewsStopped, setTransport, unpackColumns } from "./bridge";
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
    // the native side learns whether anyone heard it: not yet, while the page may still listen
    expect(bridge.emit("close-requested", null)).toBe(null);
    const un = await listen<null>("close-requested", (e) => got.push(e.event));
    await listen<null>("other", () => got.push("other"));
    expect(bridge.emit("close-requested", null)).toBe(true);
    un();
    // nobody, once the listener has gone
    expect(bridge.emit("close-requested", null)).toBe(false);
    expect(bridge.emit("never-listened", null)).toBe(null);
    markViewsStopped();
    expect(bridge.emit("never-listened", null)).toBe(false);
    expect(got).toEqual(["close-requested"]);
    expect(fake.callsOf("plugin:event|unlisten")).toHaveLength(1);
    fake.restore();
  });

  it("rejects with the back end's text", async () => {
    const fake = installFakeBridge();
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
    fake.restore();
  });

  describe("text that the page can hold", () => {
    // What the native handler is given: the posted text, as the back end reads it.
    let posted: string[] = [];
    const useNativeRoad = () => {
      posted = [];
      setTransport(null);
      window.webkit = {
        messageHandlers: {
          zelvorn: {
            postMessage: async (text: string) => {
              posted.push(text);
              return "null";
            },
          },
        },
      };
    };
    afterEach(() => {
      delete window.webkit;
    });

    const emoji = "\u{1F600}";
    it.each([
      ["a high half at the end", "Boiler\ud83d", "Boiler\ufffd"],
      ["a low half at the start", "\ude00Boiler", "\ufffdBoiler"],
      ["a high half before a letter", "a\ud83db", "a\ufffdb"],
      ["the halves in the wrong order", "\ude00\ud83d", "\ufffd\ufffd"],
      ["two high halves, then a low one", "\ud83d\ud83d\ude00", "\ufffd" + emoji],
      ["a whole pair", "x" + emoji + "y", "x" + emoji + "y"],
    ])("%s arrives as well-formed text", async (_label, text, expected) => {
      useNativeRoad();
      await invoke("append_csv_log", { row: ["t", text], nested: { [text]: [{ name: text }] } });
      expect(posted).toHaveLength(1);
      // No escape of a surrogate reaches the back end, only the characters.
      expect(posted[0]).not.toMatch(/\\u[dD][89a-fA-F]/);
      const call = JSON.parse(posted[0]);
      expect(call).toEqual({ cmd: "append_csv_log", args: { row: ["t", expected], nested: { [expected]: [{ name: expected }] } } });
    });

    it("keeps a member named __proto__ as a member", async () => {
      useNativeRoad();
      await invoke("save", JSON.parse('{"map": {"__proto__": "x\\ud800"}}'));
      expect(JSON.parse(posted[0]).args).toEqual(JSON.parse('{"map": {"__proto__": "x\\ufffd"}}'));
    });
  });

  describe("packed replies", () => {
    // The fixture of tests/framework/columns_test.cpp: the text the native
    // side packs, and the JSON text it stands for.
    const packed =
      '~[["b",1,8],["w",0,7],["e",0,0],["q\\"\u00e9",1,1]]\n' + "13" + "000" + "001" + "00o" + "010" + "0oo" + "100" + "?oo" + "1";
    const json = '{"b":[true,false,false,false,false,false,true,true],"w":[0,1,63,64,4095,4096,65535],"e":[],"q\\"\u00e9":[true]}';

    const replyWith = (reply: string) => {
      setTransport(null);
      window.webkit = { messageHandlers: { zelvorn: { postMessage: async () => reply } } };
    };
    afterEach(() => {
      delete window.webkit;
    });

    it("unpack into the object of the JSON text, members in order", () => {
      const got = unpackColumns(packed);
      expect(got).toEqual(JSON.parse(json));
      expect(Object.keys(got)).toEqual(["b", "w", "e", 'q"\u00e9']);
    });

    it("reach the caller unpacked through the native road, while JSON replies are parsed", async () => {
      replyWith(packed);
      expect(await invoke("get_server_registers")).toEqual(JSON.parse(json));
      replyWith('"~ is text"');
      expect(await invoke("load_project_file")).toBe("~ is text");
    });

    it("keep a column named __proto__ as a member", () => {
      const got = unpackColumns('~[["__proto__",0,1]]\n001');
      expect(Object.getPrototypeOf(got)).toBe(Object.prototype);
      expect(got).toEqual(JSON.parse('{"__proto__":[1]}'));
    });

    it.each([
      ["cut short", packed.slice(0, -1)],
      ["with a character too many", packed + "0"],
    ])("refuse a text %s", async (_label, text) => {
      replyWith(text);
      await expect(invoke("get_server_registers")).rejects.toThrow();
    });
  });
});
