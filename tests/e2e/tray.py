"""The program's tray icon as a desktop's tray sees it: a StatusNotifierWatcher
on the test's session bus hears of the item; its menu is read and its items
activated over dbusmenu.

    with TrayWatcher() as tray:
        ... start the program ...
        item = tray.wait_for_item(timeout)
        labels = item.labels()
        item.activate("退出(X)")
"""
import threading
import time

WATCHER_IFACE = "org.kde.StatusNotifierWatcher"


class TrayItem:
    def __init__(self, bus, sender, service):
        import dbus
        self.dbus = dbus
        self.bus = bus
        path = service if service.startswith("/") else "/StatusNotifierItem"
        item = dbus.Interface(bus.get_object(sender, path), dbus.PROPERTIES_IFACE)
        self.props = item.GetAll("org.kde.StatusNotifierItem")
        self.menu = dbus.Interface(bus.get_object(sender, self.props["Menu"]),
                                   "com.canonical.dbusmenu")

    def entries(self):
        """(id, label, type) of each top-level menu item, separators included."""
        _, layout = self.menu.GetLayout(0, -1, self.dbus.Array([], signature="s"))
        return [(int(child[0]), str(child[1].get("label", "")), str(child[1].get("type", "")))
                for child in layout[2]]

    def labels(self):
        return [label for _, label, kind in self.entries() if kind != "separator"]

    def activate(self, label):
        item_id = next(i for i, text, _ in self.entries() if text == label)
        self.menu.Event(item_id, "clicked", self.dbus.String("", variant_level=1),
                        self.dbus.UInt32(0))


class TrayWatcher:
    """Takes the watcher's name on the session bus for as long as it lives."""

    def __enter__(self):
        import dbus
        import dbus.service
        from dbus.mainloop.glib import DBusGMainLoop
        from gi.repository import GLib

        DBusGMainLoop(set_as_default=True)
        self.bus = dbus.SessionBus()
        self.items = []
        self.context = GLib.MainContext.default()
        items = self.items

        class Watcher(dbus.service.Object):
            @dbus.service.method(WATCHER_IFACE, in_signature="s", sender_keyword="sender")
            def RegisterStatusNotifierItem(self, service, sender=None):
                items.append((str(sender), str(service)))

            @dbus.service.method(WATCHER_IFACE, in_signature="s")
            def RegisterStatusNotifierHost(self, service):
                pass

            @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
            def Get(self, iface, prop):
                return self.GetAll(iface)[prop]

            @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
            def GetAll(self, iface):
                return {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0),
                        "RegisteredStatusNotifierItems": dbus.Array([item[1] for item in items],
                                                                    signature="s")}

        self.name = dbus.service.BusName(WATCHER_IFACE, self.bus)
        self.watcher = Watcher(self.bus, "/StatusNotifierWatcher")
        # The watcher answers while the test does other things: a program
        # whose registration went unanswered would fall back to no icon.
        self.loop = GLib.MainLoop(self.context)
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()
        return self

    def wait_for_item(self, timeout):
        """The newest registered item whose program still runs, once there
        is one (a program of an earlier start leaves its registration)."""
        import dbus
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for sender, service in reversed(list(self.items)):
                try:
                    return TrayItem(self.bus, sender, service)
                except dbus.exceptions.DBusException:
                    continue
            time.sleep(0.1)
        raise TimeoutError("no tray item registered")

    def __exit__(self, *exc):
        self.loop.quit()
        self.thread.join(timeout=10)
        self.watcher.remove_from_connection()
        del self.name
        return False
