"""A notification service for the tests: owns org.freedesktop.Notifications on the session bus
that DBUS_SESSION_BUS_ADDRESS names, announces the capabilities named by its arguments ("body"
when none are) and prints each Notify and GetCapabilities call as one JSON line."""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
<arg type="u" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
</interface></node>"""

count = 0
CAPABILITIES = sys.argv[1:] or ["body"]


def on_call(connection, sender, path, interface, method, params, invocation):
    global count
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        image = hints.get("image-data")
        count += 1
        print(json.dumps({"app": app, "icon": icon, "summary": summary, "body": body,
                          "desktopEntry": hints.get("desktop-entry"),
                          "image": list(image[:6]) + [len(image[6])] if image else None}),
              flush=True)
        invocation.return_value(GLib.Variant("(u)", (count,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("recorder", "tests", "1", "1.2")))
    else:
        print(json.dumps({"capabilities": CAPABILITIES}), flush=True)
        invocation.return_value(GLib.Variant("(as)", (CAPABILITIES,)))


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    bus.register_object("/org/freedesktop/Notifications", info, on_call, None, None)

    def acquired(*_):
        print("READY", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                                   Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
