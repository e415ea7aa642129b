#!/usr/bin/python3
"""A StatusNotifierItem desktop for the tests, on the session bus: a watcher that is its own host, a notification
server that records every notice, and the commands a host sends to an item and its exported menu.

  tray_host.py serve DIR   runs the watcher, host and notification server until killed; writes DIR/ready once its
                           names are owned and appends each notice to DIR/notices (one JSON object a line)
  tray_host.py item        prints the bus name of the one registered item (nothing while there is none)
  tray_host.py activate    a click on the item, as a host reports it
  tray_host.py menu        prints the item's exported menu: one line "ID<TAB>LABEL" for each visible entry that is
                           not a separator, in the menu's order
  tray_host.py click ID    a click on that menu entry
"""

import json
import os
import sys
import time

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
ITEM_PATH = "/StatusNotifierItem"
NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
MENU_IFACE = "com.canonical.dbusmenu"

# Qt reads IsStatusNotifierHostRegistered through an interface built from this text; dbus-python's own introspection
# leaves properties out, and Qt would then quietly dock an XEmbed icon instead.
WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml" type="s" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface" type="s" direction="in"/><arg name="values" type="a{sv}" direction="out"/>
    </method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self.bus = bus
        self.items = []
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", dbus.BUS_DAEMON_IFACE)

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return WATCHER_XML

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender):
        # An item names either its bus name or its object path; Qt gives its own well-known name.
        name = sender if service.startswith("/") else service
        if name not in self.items:
            self.items.append(name)
            self.StatusNotifierItemRegistered(name)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def owner_changed(self, name, old, new):
        if not new and name in self.items:
            self.items.remove(name)
            self.StatusNotifierItemUnregistered(name)


class Notifications(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, NOTIFICATIONS_PATH)
        self.record = record
        self.last_id = 0

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        self.last_id += 1
        notice = {"app": str(app_name), "summary": str(summary), "body": str(body), "timeout": int(timeout)}
        with open(self.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(notice, ensure_ascii=False) + "\n")
        return self.last_id

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, notice_id):
        pass

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["stand-in", "tests", "1", "1.2"]


def serve(directory):
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # The objects first, then the names: whoever sees a name owned finds the objects behind it.
    watcher = Watcher(bus)
    notifications = Notifications(bus, os.path.join(directory, "notices"))
    names = [dbus.service.BusName(name, bus, do_not_queue=True)
             for name in (WATCHER, "org.kde.StatusNotifierHost-%d" % os.getpid(), NOTIFICATIONS)]
    open(os.path.join(directory, "ready"), "w").close()
    GLib.MainLoop().run()
    del watcher, notifications, names


def registered_item(bus):
    watcher = bus.get_object(WATCHER, WATCHER_PATH)
    items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE)
    if len(items) > 1:
        sys.exit("more than one item is registered: %s" % ", ".join(items))
    return str(items[0]) if items else None


def the_item(bus):
    name = registered_item(bus)
    if not name:
        sys.exit("no item is registered")
    return bus.get_object(name, ITEM_PATH)


def menu_of(bus):
    item = the_item(bus)
    path = item.Get(ITEM_IFACE, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    if path == "/NO_DBUSMENU":
        sys.exit("the item exports no menu")
    return bus.get_object(item.bus_name, path)


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "serve" and len(argv) == 3:
        return serve(argv[2])
    bus = dbus.SessionBus()
    if command == "item":
        print(registered_item(bus) or "")
    elif command == "activate":
        the_item(bus).Activate(0, 0, dbus_interface=ITEM_IFACE)
    elif command == "menu":
        menu = menu_of(bus)
        menu.AboutToShow(0, dbus_interface=MENU_IFACE)
        _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
        for entry_id, props, _ in children:
            if props.get("type") == "separator" or not props.get("visible", True):
                continue
            print("%d\t%s" % (entry_id, props.get("label", "")))
    elif command == "click" and len(argv) == 3:
        menu_of(bus).Event(int(argv[2]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())),
                           dbus_interface=MENU_IFACE)
    else:
        sys.exit(__doc__)
    return None


if __name__ == "__main__":
    main(sys.argv)
