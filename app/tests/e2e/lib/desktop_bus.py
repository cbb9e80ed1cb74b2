#!/usr/bin/python3
"""The desktop services the application talks to over the session bus, for
tests: a tray host (StatusNotifierWatcher), a notification server and a file
manager. Each call they receive, and every launcher badge sent on the bus,
is appended as one JSON line to the log file.

  desktop_bus.py serve LOG [--lose-first-registration]
                               run the services (prints "ready" once named);
                               the tray host may leave the first icon's
                               registration unanswered and unrecorded
  desktop_bus.py menu          the labels of the tray icon's menu, as JSON
  desktop_bus.py click LABEL   chooses the tray menu item with that label
  desktop_bus.py item PROP     a property of the registered tray icon
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
PROPS = "org.freedesktop.DBus.Properties"


class Log:
    def __init__(self, path):
        self.path = path

    def write(self, **record):
        with open(self.path, "a") as f:
            f.write(json.dumps(record) + "\n")


class Watcher(dbus.service.Object):
    def __init__(self, bus, log, lose_first=False):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.log = log
        self.lose_next = lose_first

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender", async_callbacks=("reply", "error"))
    def RegisterStatusNotifierItem(self, service, sender=None, reply=None, error=None):
        # Items name either their object path (on the caller's connection)
        # or a bus name (at the default path).
        entry = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
        if self.lose_next:
            self.lose_next = False
            self.log.write(kind="tray-registration-lost", item=entry)
            return
        if entry not in self.items:
            self.items.append(entry)
        self.log.write(kind="tray-registered", item=entry)
        self.StatusNotifierItemRegistered(entry)
        reply()

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._props()


class Notifications(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.log = log
        self.next_id = 0

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        self.log.write(kind="notify", app=str(app_name), icon=str(icon), summary=str(summary), body=str(body),
                       desktop_entry=str(hints.get("desktop-entry", "")))
        return self.next_id

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake-notifications", "mivo-tests", "1.0", "1.2")

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
    def CloseNotification(self, id):
        pass


class FileManager(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.log = log

    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass")
    def ShowItems(self, uris, startup_id):
        self.log.write(kind="show-items", uris=[str(u) for u in uris])

    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass")
    def ShowFolders(self, uris, startup_id):
        self.log.write(kind="show-folders", uris=[str(u) for u in uris])


def serve(log_path, lose_first=False):
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    log = Log(log_path)
    keep = [Watcher(bus, log, lose_first), Notifications(bus, log), FileManager(bus, log)]
    names = [dbus.service.BusName(n, bus) for n in (WATCHER, "org.freedesktop.Notifications",
                                                     "org.freedesktop.FileManager1")]

    def on_launcher(app_uri, props):
        record = {"kind": "launcher", "app": str(app_uri)}
        for key in ("count", "count-visible", "urgent"):
            if key in props:
                record[key] = int(props[key]) if key == "count" else bool(props[key])
        log.write(**record)

    bus.add_signal_receiver(on_launcher, signal_name="Update", dbus_interface="com.canonical.Unity.LauncherEntry")
    print("ready", flush=True)
    GLib.MainLoop().run()
    del keep, names


def tray_item(bus):
    watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
    items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPS)
    if not items:
        sys.exit("no tray icon is registered")
    service, _, path = str(items[-1]).partition("/")
    return service, "/" + path


def menu_items(bus):
    service, path = tray_item(bus)
    item = bus.get_object(service, path)
    menu_path = item.Get(ITEM, "Menu", dbus_interface=PROPS)
    menu = bus.get_object(service, menu_path)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    entries = []
    for child in layout[2]:
        item_id, props, _ = child
        if str(props.get("type", "standard")) == "separator" or not bool(props.get("visible", True)):
            continue
        entries.append((int(item_id), str(props.get("label", ""))))
    return menu, entries


def main():
    command = sys.argv[1]
    if command == "serve":
        return serve(sys.argv[2], "--lose-first-registration" in sys.argv[3:])
    bus = dbus.SessionBus()
    if command == "menu":
        print(json.dumps([label for _, label in menu_items(bus)[1]]))
    elif command == "click":
        menu, entries = menu_items(bus)
        matches = [i for i, label in entries if label == sys.argv[2]]
        if not matches:
            sys.exit("no menu item %r among %r" % (sys.argv[2], entries))
        # No waiting for the answer: choosing "Quit" ends the application
        # before it could reply.
        menu.Event(matches[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface="com.canonical.dbusmenu", ignore_reply=True)
        bus.flush()
    elif command == "item":
        service, path = tray_item(bus)
        value = bus.get_object(service, path).Get(ITEM, sys.argv[2], dbus_interface=PROPS)
        print(json.dumps(value))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
