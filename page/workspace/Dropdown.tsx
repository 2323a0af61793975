// A select list of our own: the menu is drawn over the page through a portal,
// so clipping panels and scroll containers cannot cut it off.
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import { createPortal } from "react-dom";

export type OptionValue = number | string;
export interface DropdownOption {
  value: OptionValue;
  label: string;
}
export interface DropdownGroup {
  label: string;
  options: DropdownOption[];
}
export type DropdownItem = DropdownOption | DropdownGroup;

export interface DropdownProps {
  value: OptionValue;
  items: DropdownItem[];
  onChange: (value: OptionValue) => void;
  disabled?: boolean;
  className?: string;
  title?: string;
}

const isGroup = (item: DropdownItem): item is DropdownGroup => "options" in item;

export function flattenOptions(items: DropdownItem[]): DropdownOption[] {
  return items.flatMap((item) => (isGroup(item) ? item.options : [item]));
}

const edge = 8;
const gap = 4;
const roomNeededBelow = 240;

/** Where the menu opens, from the trigger's rectangle and the window size. */
export function menuPlacement(trigger: DOMRect, winWidth: number, winHeight: number): CSSProperties {
  const below = winHeight - trigger.bottom;
  const base: CSSProperties = {
    position: "fixed",
    left: trigger.left,
    minWidth: trigger.width,
    maxWidth: winWidth - 2 * edge,
  };
  if (below < roomNeededBelow && trigger.top > below) return { ...base, bottom: winHeight - trigger.top + gap };
  return { ...base, top: trigger.bottom + gap };
}

/** The left edge of a laid-out menu that would cross the right window edge, else null. */
export function shiftedLeft(trigger: DOMRect, menuWidth: number, winWidth: number): number | null {
  if (trigger.left + menuWidth <= winWidth - edge) return null;
  return Math.max(edge, Math.min(trigger.right, winWidth - edge) - menuWidth);
}

export default function Dropdown({ value, items, onChange, disabled, className, title }: DropdownProps) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [placement, setPlacement] = useState<CSSProperties>({});
  const triggerRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  const options = flattenOptions(items);
  const selectedIndex = options.findIndex((o) => o.value === value);
  const selected = selectedIndex >= 0 ? options[selectedIndex] : undefined;

  const openMenu = () => {
    const trigger = triggerRef.current;
    if (disabled || options.length === 0 || !trigger) return;
    setPlacement(menuPlacement(trigger.getBoundingClientRect(), window.innerWidth, window.innerHeight));
    setActive(selectedIndex >= 0 ? selectedIndex : 0);
    setOpen(true);
  };

  const pick = (option: DropdownOption) => {
    onChange(option.value);
    setOpen(false);
    triggerRef.current?.focus();
  };

  // A menu wider than the room to its right moves left. The web view adds a
  // long list's scroll bar after the first layout and the menu grows by its
  // width, so the shift is taken again whenever the menu's size changes.
  useLayoutEffect(() => {
    const menu = menuRef.current;
    const trigger = triggerRef.current;
    if (!open || !menu || !trigger) return;
    const fromLeft = menu.style.left;
    const place = () => {
      const left = shiftedLeft(trigger.getBoundingClientRect(), menu.getBoundingClientRect().width, window.innerWidth);
      menu.style.left = left === null ? fromLeft : `${left}px`;
    };
    place();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(place);
    observer.observe(menu, { box: "border-box" });
    return () => observer.disconnect();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const inside = (t: EventTarget | null) =>
      t instanceof Node && (!!triggerRef.current?.contains(t) || !!menuRef.current?.contains(t));
    const onMouseDown = (e: MouseEvent) => {
      if (!inside(e.target)) setOpen(false);
    };
    const onScroll = (e: Event) => {
      if (e.target instanceof Node && menuRef.current?.contains(e.target)) return;
      setOpen(false);
    };
    const onResize = () => setOpen(false);
    document.addEventListener("mousedown", onMouseDown);
    window.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", onResize);
    return () => {
      document.removeEventListener("mousedown", onMouseDown);
      window.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", onResize);
    };
  }, [open]);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (disabled) return;
    if (!open) {
      if (["Enter", " ", "ArrowDown", "ArrowUp"].includes(e.key)) {
        e.preventDefault();
        openMenu();
      }
      return;
    }
    if (e.key === "Escape") {
      setOpen(false);
    } else if (e.key === " ") {
      // Would otherwise click the trigger and close the menu.
      e.preventDefault();
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      setActive((i) => Math.min(i + 1, options.length - 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setActive((i) => Math.max(i - 1, 0));
    } else if (e.key === "Enter") {
      // Keeps the button's own click from reopening the menu.
      e.preventDefault();
      if (options[active]) pick(options[active]);
    }
  };

  let index = 0;
  const row = (option: DropdownOption) => {
    const i = index++;
    const isSelected = option.value === value;
    return (
      <div
        key={`${typeof option.value}:${option.value}:${i}`}
        role="option"
        aria-selected={isSelected}
        className={
          "dropdown-menu__option" +
          (isSelected ? " dropdown-menu__option--selected" : "") +
          (i === active ? " dropdown-menu__option--active" : "")
        }
        onMouseEnter={() => setActive(i)}
        onClick={() => pick(option)}
      >
        {option.label}
      </div>
    );
  };

  return (
    <>
      <button
        ref={triggerRef}
        type="button"
        className={"dropdown-trigger" + (open ? " dropdown-trigger--open" : "") + (className ? ` ${className}` : "")}
        disabled={disabled}
        title={title}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => (open ? setOpen(false) : openMenu())}
        onKeyDown={onKeyDown}
      >
        <span className="dropdown-trigger__label">{selected?.label ?? ""}</span>
        <span className="dropdown-trigger__arrow">▾</span>
      </button>
      {open &&
        createPortal(
          <div ref={menuRef} className="dropdown-menu" role="listbox" style={placement}>
            {items.map((item, gi) =>
              isGroup(item) ? (
                <div key={`group:${gi}`} className="dropdown-menu__group">
                  <div className="dropdown-menu__group-label">{item.label}</div>
                  {item.options.map(row)}
                </div>
              ) : (
                row(item)
              ),
            )}
          </div>,
          document.body,
        )}
    </>
  );
}
