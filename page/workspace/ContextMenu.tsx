// The page-wide replacement of the browser's context menu: Cut, Copy and
// Paste on editable text fields, nothing anywhere else.
import { useEffect, useRef, useState } from "react";

export const editableInputTypes = ["text", "number", "search", "email", "tel", "url", "password"];

type Field = HTMLInputElement | HTMLTextAreaElement;

interface MenuState {
  visible: boolean;
  x: number;
  y: number;
  target: Field | null;
}

const hidden: MenuState = { visible: false, x: 0, y: 0, target: null };

export function isEditableField(el: EventTarget | null): el is Field {
  if (el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && editableInputTypes.includes(el.type);
}

/** The selection, or the whole value when the field cannot report one (number inputs). */
export function selectionOf(field: Field): { start: number; end: number } {
  let start: number | null = null;
  let end: number | null = null;
  try {
    start = field.selectionStart;
    end = field.selectionEnd;
  } catch {
    // Some input types throw on reading the selection.
  }
  if (start === null || end === null) return { start: 0, end: field.value.length };
  return { start, end };
}

/**
 * Sets the value as typing would: React tracks the value through the
 * prototype's setter, so an own-property assignment would go unseen.
 */
export function setFieldValue(field: Field, value: string): void {
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, "value")?.set;
  if (setter) setter.call(field, value);
  else field.value = value;
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

function placeCaret(field: Field, pos: number): void {
  try {
    field.setSelectionRange(pos, pos);
  } catch {
    // Number inputs have no caret position to set.
  }
}

function replaceRange(field: Field, start: number, end: number, text: string): void {
  const value = field.value;
  setFieldValue(field, value.slice(0, start) + text + value.slice(end));
  placeCaret(field, start + text.length);
}

async function writeClipboard(text: string): Promise<void> {
  if (text === "") return;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    document.execCommand("copy");
  }
}

export default function ContextMenu() {
  const [menu, setMenu] = useState<MenuState>(hidden);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onContextMenu = (e: MouseEvent) => {
      e.preventDefault();
      if (isEditableField(e.target)) {
        setMenu({
          visible: true,
          x: Math.min(e.clientX, window.innerWidth - 130),
          y: Math.min(e.clientY, window.innerHeight - 110),
          target: e.target,
        });
      } else {
        setMenu(hidden);
      }
    };
    const onMouseDown = (e: MouseEvent) => {
      if (menuRef.current && e.target instanceof Node && menuRef.current.contains(e.target)) return;
      setMenu((m) => (m.visible ? hidden : m));
    };
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === "Escape") setMenu((m) => (m.visible ? hidden : m));
    };
    document.addEventListener("contextmenu", onContextMenu);
    document.addEventListener("mousedown", onMouseDown);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("contextmenu", onContextMenu);
      document.removeEventListener("mousedown", onMouseDown);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, []);

  const target = menu.target;
  if (!menu.visible || !target) return null;

  const locked = target.disabled || target.readOnly;
  const empty = target.value === "";
  const hide = () => setMenu(hidden);

  const copy = () => {
    const { start, end } = selectionOf(target);
    const text = start !== end ? target.value.slice(start, end) : target.value;
    void writeClipboard(text);
    hide();
  };

  const cut = () => {
    let { start, end } = selectionOf(target);
    if (start === end) {
      start = 0;
      end = target.value.length;
    }
    const value = target.value;
    void writeClipboard(value.slice(start, end));
    setFieldValue(target, value.slice(0, start) + value.slice(end));
    target.focus();
    placeCaret(target, start);
    hide();
  };

  const paste = async () => {
    // Taken before focusing: focus may move the caret.
    const selected = selectionOf(target);
    let { start, end } = selected;
    if (start === end) {
      start = 0;
      end = target.value.length;
    }
    target.focus();
    hide();
    let text = "";
    try {
      text = await navigator.clipboard.readText();
    } catch {
      // unreadable: the browser's own paste below
    }
    if (text === "") {
      // The web view reads text only under a MIME target; programs that offer
      // it as plain X11 text alone read as empty here, while the native
      // paste takes them. Its own insertion goes in at the caret of a number
      // input, which has no range to set, so its text is taken from the paste
      // event and put over the range here.
      // With nothing offered at all, the native paste would still delete the
      // range: it never runs, and the field keeps its value and selection.
      let pasted = false;
      const onNativePaste = (e: Event) => {
        const offered = (e as ClipboardEvent).clipboardData?.getData("text/plain") ?? "";
        e.preventDefault();
        if (offered === "") return;
        pasted = true;
        replaceRange(target, start, end, offered);
      };
      target.addEventListener("paste", onNativePaste);
      try {
        target.setSelectionRange(start, end);
      } catch {
        // Number inputs have no selection to set.
      }
      try {
        document.execCommand("paste");
      } finally {
        target.removeEventListener("paste", onNativePaste);
      }
      if (!pasted) {
        try {
          target.setSelectionRange(selected.start, selected.end);
        } catch {
          // Number inputs have no selection to set.
        }
      }
      return;
    }
    replaceRange(target, start, end, text);
  };

  return (
    <div
      ref={menuRef}
      className="ctx-menu"
      role="menu"
      style={{ left: menu.x, top: menu.y }}
      // Keeps the focus (and so the selection) in the field while a button is pressed.
      onMouseDown={(e) => e.preventDefault()}
    >
      <button type="button" role="menuitem" className="ctx-menu__item" disabled={locked || empty} onClick={cut}>
        Cut
      </button>
      <button type="button" role="menuitem" className="ctx-menu__item" disabled={empty} onClick={copy}>
        Copy
      </button>
      <button type="button" role="menuitem" className="ctx-menu__item" disabled={locked} onClick={() => void paste()}>
        Paste
      </button>
    </div>
  );
}
