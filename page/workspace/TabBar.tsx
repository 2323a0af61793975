import { useRef, useState } from "react";
import type { TabStatus } from "../types";
import { maxTabNameLength, tabStatusTitles } from "./tabs";

export interface TabBarItem {
  id: string;
  name: string;
  status: TabStatus;
}

export interface TabBarProps {
  tabs: TabBarItem[];
  activeId: string;
  onSelect: (id: string) => void;
  onAdd: () => void;
  onClose: (id: string) => void;
  onRename: (id: string, name: string) => void;
}

export default function TabBar({ tabs, activeId, onSelect, onAdd, onClose, onRename }: TabBarProps) {
  const [renamingId, setRenamingId] = useState<string | null>(null);
  const [editName, setEditName] = useState("");
  // Enter, Escape and the blur that follows the field's removal must end one
  // rename only once; the ref sees the change before React re-renders.
  const renamingRef = useRef<string | null>(null);

  const startRename = (id: string, name: string) => {
    renamingRef.current = id;
    setEditName(name);
    setRenamingId(id);
  };

  const endRename = (commit: boolean) => {
    const id = renamingRef.current;
    if (id === null) return;
    renamingRef.current = null;
    setRenamingId(null);
    const name = editName.trim();
    if (commit && name !== "") onRename(id, name);
  };

  return (
    <div className="tab-bar" role="tablist">
      {tabs.map((tab) => {
        const selected = tab.id === activeId;
        const renaming = tab.id === renamingId;
        return (
          <div
            key={tab.id}
            role="tab"
            aria-selected={selected}
            className={"tab-bar__tab" + (selected ? " tab-bar__tab--active" : "")}
            title={renaming ? undefined : `${tab.name} — double-click to rename`}
            onClick={() => onSelect(tab.id)}
            onDoubleClick={() => startRename(tab.id, tab.name)}
          >
            <span
              className={`tab-bar__status tab-bar__status--${tab.status}`}
              title={tabStatusTitles[tab.status]}
            />
            {renaming ? (
              <input
                className="tab-bar__rename"
                type="text"
                autoFocus
                value={editName}
                maxLength={maxTabNameLength}
                size={Math.max(6, editName.length + 1)}
                onFocus={(e) => e.currentTarget.select()}
                onChange={(e) => setEditName(e.target.value)}
                onBlur={() => endRename(true)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") endRename(true);
                  else if (e.key === "Escape") endRename(false);
                }}
                onClick={(e) => e.stopPropagation()}
                onDoubleClick={(e) => e.stopPropagation()}
              />
            ) : (
              <span className="tab-bar__name">{tab.name}</span>
            )}
            {tabs.length > 1 && !renaming && (
              <button
                type="button"
                className="tab-bar__close"
                title={`Close ${tab.name}`}
                onClick={(e) => {
                  e.stopPropagation();
                  onClose(tab.id);
                }}
                onDoubleClick={(e) => e.stopPropagation()}
              >
                ×
              </button>
            )}
          </div>
        );
      })}
      <button type="button" className="tab-bar__add" title="Add a monitoring table" onClick={onAdd}>
        +
      </button>
    </div>
  );
}
