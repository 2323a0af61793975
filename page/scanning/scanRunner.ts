// The page's one scan call, kept apart from the dialog that starts it: the
// back end's scans share one cancel flag, which every scan clears as it
// starts, so a scan that is still stopping would run on unseen if the next
// one began. A closed dialog leaves its scan here until the call answers;
// until then no other scan starts.
import { Channel, invoke } from "../bridge";
import type { ScanEvent } from "../types";
import type { ScanCall } from "./scanLogic";

interface Run {
  owner: object;
  channel: Channel<ScanEvent>;
  onEvent: ((ev: ScanEvent) => void) | null;
  cancelled: boolean;
}

export class ScanRunner {
  private run: Run | null = null;
  private listeners = new Set<() => void>();

  /** Who started the scan whose call has not answered yet, or null when none is pending. */
  owner = (): object | null => this.run?.owner ?? null;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private changed() {
    for (const l of [...this.listeners]) l();
  }

  /**
   * Calls the scan command with a new event channel; resolves or rejects
   * with the call. Refused while another scan's call is pending.
   */
  async start(owner: object, call: ScanCall, onEvent: (ev: ScanEvent) => void): Promise<void> {
    if (this.run) throw "A scan is still running";
    const channel = new Channel<ScanEvent>((ev) => {
      run.onEvent?.(ev);
      if (ev?.kind === "done") channel.close();
    });
    const run: Run = { owner, channel, onEvent, cancelled: false };
    this.run = run;
    this.changed();
    try {
      await invoke(call.cmd, { ...call.args, onEvent: channel });
    } finally {
      channel.close();
      this.run = null;
      this.changed();
    }
  }

  /** Asks the owner's scan to stop (once); its call still answers when the scan has ended. */
  cancel(owner: object): void {
    const run = this.run;
    if (!run || run.owner !== owner || run.cancelled) return;
    run.cancelled = true;
    invoke("cancel_scan").catch(() => {});
  }

  /** The owner's scan reports to nobody from now on; the call itself stays pending here. */
  detach(owner: object): void {
    const run = this.run;
    if (!run || run.owner !== owner) return;
    run.onEvent = null;
    run.channel.close();
  }
}
