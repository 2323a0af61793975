#!/usr/bin/python3
"""X helper for the end-to-end tests: finds the program's top-level window
by title and pid and reports on it or sends it a real close request.
Usage: xwin.py info|close|exists TITLE PID
       xwin.py region TITLE PID X Y WIDTH HEIGHT (the mean brightness of those pixels, 0 to 255)
       xwin.py above TITLE PID WINDOW (whether the program's window is stacked above WINDOW)
       xwin.py cover (maps a window over the whole screen, prints its id, keeps it until stdin ends)
       xwin.py disown SELECTION... (leaves those selections, e.g. CLIPBOARD PRIMARY, without an owner)"""
import json
import sys

from Xlib import X, Xatom, display, error, protocol


def windows(d, title, pid):
    net_name = d.intern_atom("_NET_WM_NAME")
    net_pid = d.intern_atom("_NET_WM_PID")
    utf8 = d.intern_atom("UTF8_STRING")
    found = []
    stack = [d.screen().root]
    while stack:
        w = stack.pop()
        try:
            stack.extend(w.query_tree().children)
            name = w.get_full_property(net_name, utf8)
            name = name.value.decode() if name else w.get_wm_name()
            p = w.get_full_property(net_pid, Xatom.CARDINAL)
            if name == title and p and int(p.value[0]) == pid and w.get_attributes().map_state == X.IsViewable:
                found.append(w)
        except error.BadWindow:
            continue
    return found


def cover(d):
    screen = d.screen()
    w = screen.root.create_window(0, 0, screen.width_in_pixels, screen.height_in_pixels, 0, screen.root_depth,
                                  background_pixel=screen.black_pixel)
    w.set_wm_name("e2e cover")
    w.map()
    d.sync()
    print(json.dumps({"id": w.id}), flush=True)
    sys.stdin.read()


def disown(d, names):
    for name in names:
        protocol.request.SetSelectionOwner(display=d.display, window=X.NONE, selection=d.intern_atom(name), time=X.CurrentTime)
    d.sync()
    owners = {n: d.get_selection_owner(d.intern_atom(n)) for n in names}
    print(json.dumps({n: getattr(o, "id", o) == X.NONE for n, o in owners.items()}))


def main():
    if sys.argv[1] == "cover":
        cover(display.Display())
        return
    if sys.argv[1] == "disown":
        disown(display.Display(), sys.argv[2:])
        return
    cmd, title, pid = sys.argv[1], sys.argv[2], int(sys.argv[3])
    d = display.Display()
    found = windows(d, title, pid)
    if cmd == "exists":
        print(json.dumps({"exists": bool(found)}))
        return
    if len(found) != 1:
        sys.exit(f"expected one window titled {title!r} of pid {pid}, found {len(found)}")
    w = found[0]
    if cmd == "info":
        g = w.get_geometry()
        hints = w.get_wm_normal_hints()
        icon = w.get_full_property(d.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
        icons, vals = [], list(icon.value) if icon else []
        while len(vals) >= 2:
            iw, ih = vals[0], vals[1]
            icons.append([iw, ih])
            vals = vals[2 + iw * ih:]
        print(json.dumps({"id": w.id, "width": g.width, "height": g.height,
                          "minWidth": hints.min_width if hints else None,
                          "minHeight": hints.min_height if hints else None,
                          "icons": icons}))
    elif cmd == "close":
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        ev = protocol.event.ClientMessage(window=w, client_type=protocols,
                                          data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=X.NoEventMask)
        d.sync()
        print(json.dumps({"sent": True, "id": w.id}))
    elif cmd == "above":
        # The root's children come bottom first.
        order = [c.id for c in d.screen().root.query_tree().children]
        other = int(sys.argv[4])
        print(json.dumps({"above": order.index(w.id) > order.index(other)}))
    elif cmd == "region":
        x, y, width, height = (int(v) for v in sys.argv[4:8])
        image = w.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
        data = image.data if isinstance(image.data, bytes) else image.data.encode("latin-1")
        # 32-bit pixels, blue green red and one unused byte
        channels = [b for i, b in enumerate(data) if i % 4 != 3]
        print(json.dumps({"mean": sum(channels) / max(1, len(channels))}))
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()
