#!/usr/bin/python3
# A stand-in for the desktop's Access dialog back end (scripts/camera-portal.sh): it refuses every
# dialog and logs it, so that a test's camera access can only come from the permission it stored.
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.impl.portal.desktop.mirelvanta_test"
INTERFACE = """<node><interface name="org.freedesktop.impl.portal.Access">
<method name="AccessDialog">
<arg type="o" name="handle" direction="in"/><arg type="s" name="app_id" direction="in"/>
<arg type="s" name="parent_window" direction="in"/><arg type="s" name="title" direction="in"/>
<arg type="s" name="subtitle" direction="in"/><arg type="s" name="body" direction="in"/>
<arg type="a{sv}" name="options" direction="in"/>
<arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
</method></interface></node>"""


def on_call(connection, sender, path, interface, method, parameters, invocation):
    _, app_id, _, title, subtitle, _, _ = parameters.unpack()
    print(f"refused an access dialog: app {app_id!r}: {title} / {subtitle}", flush=True)
    invocation.return_value(GLib.Variant("(ua{sv})", (2, {})))  # 2: the user cancelled


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    connection.register_object("/org/freedesktop/portal/desktop", info, on_call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, None, lambda *_: sys.exit(1))
GLib.MainLoop().run()
