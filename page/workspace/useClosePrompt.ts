// The question asked when the window is closed with unsaved changes.
import { useEffect, useRef } from "react";
import { dialog, invoke, listen } from "../bridge";

export const closeQuestionText = "Do you want to save the changes to your configuration before closing?";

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

export function useClosePrompt(saveProject: (saveAs?: boolean) => Promise<boolean>): void {
  const saveProjectRef = useRef(saveProject);
  saveProjectRef.current = saveProject;
  const closePromptOpen = useRef(false);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let live = true;
    listen<CloseRequest>("close-requested", async (e) => {
      if (closePromptOpen.current) return;
      closePromptOpen.current = true;
      try {
        if (!(await closeStands(e.payload))) return;
        const answer = await dialog.message(closeQuestionText, {
          title: "Unsaved changes",
          kind: "warning",
          buttons: { yes: "Save", no: "Don't Save", cancel: "Cancel" },
        });
        if (answer === "Save" || answer === "Yes") {
          if (await saveProjectRef.current(false)) await invoke("exit_app");
        } else if (answer === "Don't Save" || answer === "No") {
          await invoke("exit_app");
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
