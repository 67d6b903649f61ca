'''A Secret Service whose only collection is locked: a lookup of its one
item, or storing into it, needs the collection unlocked, which shows a
prompt. The prompt waits until the test calls Complete on /test (the
person typed the password) or the client dismisses it; Lock on /test locks
the collection again. What happens is printed, a line each: "ready",
"prompt", "dismissed", "completed".'''

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = 'org.freedesktop.Secret.Service'
COLLECTION_IFACE = 'org.freedesktop.Secret.Collection'
PROMPT = 'org.freedesktop.Secret.Prompt'
ROOT = '/org/freedesktop/secrets'
COLLECTION = ROOT + '/collection/login'
ITEM = COLLECTION + '/1'
SESSION = ROOT + '/session/1'
state = {'locked': True, 'attributes': {}, 'secret': b'', 'prompts': 0}


def say(line):
    print(line, flush=True)


class Prompt(dbus.service.Object):
    def __init__(self, bus, path, on_complete):
        super().__init__(bus, path)
        self.on_complete = on_complete
        self.done = False

    @dbus.service.method(PROMPT, in_signature='s')
    def Prompt(self, window_id):
        say('prompt')

    @dbus.service.method(PROMPT)
    def Dismiss(self):
        if self.done:
            return
        self.done = True
        say('dismissed')
        self.Completed(True, dbus.Array([], signature='o', variant_level=1))

    @dbus.service.signal(PROMPT, signature='bv')
    def Completed(self, dismissed, result):
        pass

    def complete(self):
        if self.done:
            return
        self.done = True
        state['locked'] = False
        result = self.on_complete()
        say('completed')
        self.Completed(False, result)


class Service(dbus.service.Object):
    prompt = None

    def new_prompt(self, on_complete):
        state['prompts'] += 1
        Service.prompt = Prompt(self.connection, ROOT + '/prompt/%d' % state['prompts'], on_complete)
        return dbus.ObjectPath(Service.prompt.__dbus_object_path__)

    @dbus.service.method(SERVICE, in_signature='sv', out_signature='vo')
    def OpenSession(self, algorithm, _input):
        # Secrets travel in plain: the client falls back to it.
        if algorithm != 'plain':
            raise dbus.exceptions.DBusException('only plain', name='org.freedesktop.DBus.Error.NotSupported')
        return dbus.String('', variant_level=1), dbus.ObjectPath(SESSION)

    @dbus.service.method(SERVICE, in_signature='a{ss}', out_signature='aoao')
    def SearchItems(self, attributes):
        found = [dbus.ObjectPath(ITEM)] if state['attributes'] and dict(attributes) == state['attributes'] else []
        if state['locked']:
            return dbus.Array([], signature='o'), dbus.Array(found, signature='o')
        return dbus.Array(found, signature='o'), dbus.Array([], signature='o')

    @dbus.service.method(SERVICE, in_signature='ao', out_signature='aoo')
    def Unlock(self, objects):
        if not state['locked']:
            return dbus.Array(objects, signature='o'), dbus.ObjectPath('/')
        unlocked = dbus.Array(objects, signature='o', variant_level=1)
        return dbus.Array([], signature='o'), self.new_prompt(lambda: unlocked)

    @dbus.service.method(SERVICE, in_signature='aoo', out_signature='a{o(oayays)}')
    def GetSecrets(self, items, session):
        out = {}
        for item in items:
            if item == ITEM and not state['locked']:
                out[item] = (dbus.ObjectPath(SESSION), dbus.ByteArray(b''), dbus.ByteArray(state['secret']),
                             'text/plain')
        return dbus.Dictionary(out, signature='o(oayays)')


class Collection(dbus.service.Object):
    @dbus.service.method(COLLECTION_IFACE, in_signature='a{sv}(oayays)b', out_signature='oo')
    def CreateItem(self, properties, secret, replace):
        attributes = dict(properties.get('org.freedesktop.Secret.Item.Attributes', {}))

        def store():
            state['attributes'] = attributes
            state['secret'] = bytes(secret[2])

        def stored():
            store()
            return dbus.ObjectPath(ITEM, variant_level=1)

        if state['locked']:
            return dbus.ObjectPath('/'), service.new_prompt(stored)
        store()
        return dbus.ObjectPath(ITEM), dbus.ObjectPath('/')


class Test(dbus.service.Object):
    @dbus.service.method('org.example.Test')
    def Complete(self):
        if Service.prompt is not None:
            Service.prompt.complete()

    @dbus.service.method('org.example.Test')
    def Lock(self):
        state['locked'] = True


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
service = Service(bus, ROOT)
# Stores reach the default collection through its alias.
collection = Collection(bus, ROOT + '/aliases/default')
test = Test(bus, '/test')
name = dbus.service.BusName('org.freedesktop.secrets', bus)
say('ready')
GLib.MainLoop().run()
