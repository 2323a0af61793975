// The question asked when the window is closed with unsaved changes.
import { useEffect, useRef } from "react";
import { dialog, invoke, listen } from "../bridge";

export const closeQuestionText = "Do you want to save the changes to your configuration before closing?";

/** What else a close has to finish: the close may have been held for it alone. */
export interface CloseWork {
  projectDirty: boolean;
  /** The work is not done yet: the close may be held for it. */
  pending: boolean;
  /** Finishes the work; false when it failed and the window should stay open. */
  finish: () => Promise<boolean>;
}

/** The payload of "close-requested": the close's number, for asking whether it still stands. */
export type CloseRequest = { close?: number } | null;

// A close this page heard too late (its script was busy) may have been asked
// about by the program itself meanwhile: one close gets one question.
async function closeStands(request: CloseRequest): Promise<boolean> {
  const close = request?.close;
  if (typeof close !== "number") return true;
  // Unsure is asked: the page's own question can still save.
  return invoke<boolean>("close_request_stands", { close }).then((v) => v === true, () => true);
}

export function useClosePrompt(saveProject: (saveAs?: boolean) => Promise<boolean>, work?: CloseWork): void {
  const saveProjectRef = useRef(saveProject);
  saveProjectRef.current = saveProject;
  const workRef = useRef(work);
  workRef.current = work;
  const closePromptOpen = useRef(false);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let live = true;
    listen<CloseRequest>("close-requested", async (e) => {
      if (closePromptOpen.current) return;
      closePromptOpen.current = true;
      const exit = async () => {
        const w = workRef.current;
        if (!w || (await w.finish())) await invoke("exit_app");
      };
      try {
        if (!(await closeStands(e.payload))) return;
        // Held only for that work: there is nothing to ask about.
        if (workRef.current?.pending && !workRef.current.projectDirty) return await exit();
        const answer = await dialog.message(closeQuestionText, {
          title: "Unsaved changes",
          kind: "warning",
          buttons: { yes: "Save", no: "Don't Save", cancel: "Cancel" },
        });
        if (answer === "Save" || answer === "Yes") {
          if (await saveProjectRef.current(false)) await exit();
        } else if (answer === "Don't Save" || answer === "No") {
          await exit();
        }
      } catch {
        // The window stays open; the next close asks again.
      } finally {
        closePromptOpen.current = false;
      }
    })
      .then((un) => {
        if (live) unlisten = un;
        else un();
      })
      .catch(() => {});
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);
}
