# SPDX-License-Identifier: Apache-2.0
'''bluetoothd as the BlueZ central's tests need it, as a python-dbusmock template.

It answers the calls a Bluetooth LE central makes the way bluetoothd 5.6x does:
adapters with a Powered switch, one discovery session per client (D-Bus sender)
with its own filter, StartDiscovery refused while powered off or when the client
runs one already, powering off ending every session, ManufacturerData typed a{qv},
and devices reported only while some client discovers and the merged filter lets
them through: InterfacesAdded the first time, then a PropertiesChanged per repeat
(every repeat when a client asked for DuplicateData, otherwise only on a change).

Control interface org.bluez.Mock on /:
  AddAdapter(s name, b powered) -> o     RemoveAdapter(s name)
  SetPowered(s name, b powered)
  Advertise(s adapter, s address, n rssi, a{qv} manufacturer, as uuids) -> b reported
  Flood(s adapter, u count, u devices, d rate)   starts a flood and returns
  FloodStatus() -> (u emitted, b done, d seconds)
  Discovery(s adapter) -> (b discovering, u starts, aa{sv} filters)
  WaitDiscovery(s adapter, b discovering, u starts, d timeout) -> b
      answers once discovering is as asked and at least `starts` StartDiscovery
      calls succeeded, or false after `timeout` seconds
  WaitFilter(s adapter, as uuids, d timeout) -> b
      answers once a discovering client's UUID filter is exactly `uuids`

Parameters (JSON): {"adapters": [["hci0", true], ...]} made at start.
Prints "READY" on stdout once loaded.
'''

import time

import dbus
import dbus.lowlevel
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = 'org.bluez.Mock'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
PROPERTIES_IFACE = 'org.freedesktop.DBus.Properties'

FILTER_KEYS = {'UUIDs', 'RSSI', 'Pathloss', 'Transport', 'DuplicateData', 'Discoverable', 'Pattern'}
BASE_SUFFIX = '-0000-1000-8000-00805f9b34fb'


def error(name, text):
    return dbus.exceptions.DBusException(text, name='org.bluez.Error.' + name)


def full_uuid(text):
    text = str(text).lower()
    if len(text) == 4:
        text = '0000' + text
    if len(text) == 8:
        text += BASE_SUFFIX
    return text


def variant_bytes(data):
    return dbus.Array([dbus.Byte(b) for b in data], signature='y', variant_level=1)


def manufacturer_dict(manufacturer):
    return dbus.Dictionary({dbus.UInt16(k): variant_bytes(v) for k, v in manufacturer.items()},
                           signature='qv', variant_level=1)


class Adapter(mockobject.DBusMockObject):
    '''org.bluez.Adapter1 with per-client discovery sessions.'''

    def __init__(self, root, name, powered):
        path = '/org/bluez/' + name
        index = int(name[3:]) if name[3:].isdigit() else 0
        props = {
            'Address': dbus.String(f'00:11:22:33:44:{index:02X}', variant_level=1),
            'AddressType': dbus.String('public', variant_level=1),
            'Name': dbus.String('mock-' + name, variant_level=1),
            'Alias': dbus.String('mock-' + name, variant_level=1),
            'Class': dbus.UInt32(0x10C, variant_level=1),
            'Powered': dbus.Boolean(powered, variant_level=1),
            'Discoverable': dbus.Boolean(False, variant_level=1),
            'Pairable': dbus.Boolean(True, variant_level=1),
            'Discovering': dbus.Boolean(False, variant_level=1),
            'UUIDs': dbus.Array(['00001801' + BASE_SUFFIX], signature='s', variant_level=1),
        }
        super().__init__(root.bus_name, path, ADAPTER_IFACE, props)
        self.object_manager = root
        self.name = name
        self.filters = {}      # sender -> filter dict, as last set
        self.discovering = set()  # senders with a discovery session
        self.starts = 0
        self.devices = {}      # address -> {'path', 'rssi', 'manufacturer', 'uuids'}
        self.waiters = []      # [condition, reply] answered when the condition holds

    # -- what bluetoothd answers

    @dbus.service.method(ADAPTER_IFACE, in_signature='a{sv}', out_signature='', sender_keyword='sender')
    def SetDiscoveryFilter(self, discovery_filter, sender=None):
        unknown = set(discovery_filter.keys()) - FILTER_KEYS
        if unknown:
            raise error('InvalidArguments', 'unknown filter keys ' + ', '.join(sorted(unknown)))
        if 'Transport' in discovery_filter and discovery_filter['Transport'] not in ('auto', 'bredr', 'le'):
            raise error('InvalidArguments', 'bad Transport')
        self.filters[sender] = dict(discovery_filter)
        self.changed()

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='', sender_keyword='sender')
    def StartDiscovery(self, sender=None):
        if not self.powered():
            raise error('NotReady', 'Resource Not Ready')
        if sender in self.discovering:
            raise error('InProgress', 'Operation already in progress')
        self.discovering.add(sender)
        self.starts += 1
        self.set_discovering(True)
        self.changed()

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='', sender_keyword='sender')
    def StopDiscovery(self, sender=None):
        if not self.powered():
            raise error('NotReady', 'Resource Not Ready')
        if sender not in self.discovering:
            raise error('Failed', 'No discovery started')
        self.discovering.discard(sender)
        self.set_discovering(bool(self.discovering))
        self.changed()

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='as')
    def GetDiscoveryFilters(self):
        return sorted(FILTER_KEYS)

    # -- state

    def powered(self):
        return bool(self.props[ADAPTER_IFACE]['Powered'])

    def emit_adapter(self, changes):
        for key, value in changes.items():
            self.props[ADAPTER_IFACE][key] = value
        self.EmitSignal(PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [ADAPTER_IFACE, changes, []])

    def set_discovering(self, on):
        if bool(self.props[ADAPTER_IFACE]['Discovering']) != on:
            self.emit_adapter({'Discovering': dbus.Boolean(on, variant_level=1)})

    def set_powered(self, on):
        if not on:
            # Powering off ends every discovery session, filters included.
            self.discovering.clear()
            self.filters.clear()
            self.set_discovering(False)
        if self.powered() != on:
            self.emit_adapter({'Powered': dbus.Boolean(on, variant_level=1)})
        self.changed()

    def wait(self, condition, timeout, reply):
        '''Calls reply(True) once condition() holds, reply(False) after timeout seconds.'''
        if condition():
            reply(True)
            return
        waiter = [condition, reply]
        self.waiters.append(waiter)

        def expire():
            if waiter in self.waiters:
                self.waiters.remove(waiter)
                reply(False)
            return False
        GLib.timeout_add(int(timeout * 1000), expire)

    def changed(self):
        for waiter in [w for w in self.waiters if w[0]()]:
            self.waiters.remove(waiter)
            waiter[1](True)

    def active_filters(self):
        return [self.filters.get(sender, {}) for sender in self.discovering]

    def lets_through(self, uuids):
        '''Whether the merged filter of the discovering clients reports a device with these UUIDs.'''
        filters = self.active_filters()
        if not filters:
            return False
        if any(not f.get('UUIDs') for f in filters):
            return True
        wanted = {full_uuid(u) for f in filters for u in f['UUIDs']}
        return any(full_uuid(u) in wanted for u in uuids)

    def duplicates(self):
        return any(bool(f.get('DuplicateData', False)) for f in self.active_filters())

    # -- advertisements

    def advertise(self, address, rssi, manufacturer, uuids):
        uuids = [full_uuid(u) for u in uuids]
        if not self.lets_through(uuids):
            return False
        device = self.devices.get(address)
        if device is None:
            self.add_device(address, rssi, manufacturer, uuids)
            return True
        changes = {}
        repeat = self.duplicates()
        if repeat or device['rssi'] != rssi:
            changes['RSSI'] = dbus.Int16(rssi, variant_level=1)
        if repeat or device['manufacturer'] != manufacturer:
            changes['ManufacturerData'] = manufacturer_dict(manufacturer)
        if device['uuids'] != uuids:
            changes['UUIDs'] = dbus.Array(uuids, signature='s', variant_level=1)
        device.update(rssi=rssi, manufacturer=manufacturer, uuids=uuids)
        if changes:
            self.send(device['path'], PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                      DEVICE_IFACE, changes, dbus.Array([], signature='s'))
        return True

    def add_device(self, address, rssi, manufacturer, uuids):
        path = f'{self.path}/dev_{address.replace(":", "_")}'
        props = {
            'Address': dbus.String(address, variant_level=1),
            'AddressType': dbus.String('random', variant_level=1),
            'Alias': dbus.String(address.replace(':', '-'), variant_level=1),
            'Paired': dbus.Boolean(False, variant_level=1),
            'Trusted': dbus.Boolean(False, variant_level=1),
            'Blocked': dbus.Boolean(False, variant_level=1),
            'LegacyPairing': dbus.Boolean(False, variant_level=1),
            'Connected': dbus.Boolean(False, variant_level=1),
            'UUIDs': dbus.Array(uuids, signature='s', variant_level=1),
            'Adapter': dbus.ObjectPath(self.path, variant_level=1),
            'ManufacturerData': manufacturer_dict(manufacturer),
            'RSSI': dbus.Int16(rssi, variant_level=1),
            'ServicesResolved': dbus.Boolean(False, variant_level=1),
        }
        mockobject.objects[path] = mockobject.DBusMockObject(self.bus_name, path, DEVICE_IFACE, props)
        self.devices[address] = {'path': path, 'rssi': rssi, 'manufacturer': manufacturer, 'uuids': uuids}
        self.send('/', OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                  dbus.ObjectPath(path), {DEVICE_IFACE: props})

    def send(self, path, interface, member, signature, *args):
        # Straight onto the connection: floods must not pay for the mock's call log.
        message = dbus.lowlevel.SignalMessage(path, interface, member)
        message.append(*args, signature=signature)
        self.connection.send_message(message)

    def remove_devices(self):
        for device in self.devices.values():
            path = device['path']
            mockobject.objects.pop(path).remove_from_connection()
            self.send('/', OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                      dbus.ObjectPath(path), dbus.Array([DEVICE_IFACE], signature='s'))
        self.devices.clear()


class FloodRun:
    '''count advertisements over devices round robin, at rate per second (0: at once).

    Device n advertises service UUID F000+n and manufacturer data of company 0xFFFF,
    20 bytes as a sensor's: the device number, a 4-byte big-endian sequence number
    counted per device, zeros.'''

    def __init__(self, adapter, count, devices, rate):
        self.adapter, self.count, self.devices, self.rate = adapter, count, max(devices, 1), rate
        self.emitted, self.done, self.started = 0, False, time.monotonic()
        self.finished = self.started
        GLib.idle_add(self.step)

    def step(self):
        due = self.count if self.rate <= 0 else min(
            self.count, int((time.monotonic() - self.started) * self.rate) + 1)
        while self.emitted < due:
            n = self.emitted
            device, sequence = n % self.devices, n // self.devices
            address = f'F0:00:00:00:{device >> 8:02X}:{device & 0xFF:02X}'
            data = [device & 0xFF] + list(sequence.to_bytes(4, 'big')) + [0] * 15
            self.adapter.advertise(address, -40 - (n % 50), {0xFFFF: data}, [f'{0xF000 + device:04X}'])
            self.emitted += 1
        self.adapter.connection.flush()
        if self.emitted >= self.count:
            self.done, self.finished = True, time.monotonic()
            return False
        if self.rate > 0:
            GLib.timeout_add(1, self.step)
            return False
        return True


def adapter_named(mock, name):
    adapter = mockobject.objects.get('/org/bluez/' + name)
    if not isinstance(adapter, Adapter):
        raise dbus.exceptions.DBusException('no adapter ' + name, name=MOCK_IFACE + '.NoSuchAdapter')
    return adapter


def add_adapter(mock, name, powered):
    adapter = Adapter(mock, name, powered)
    mockobject.objects[adapter.path] = adapter
    mock.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                    [dbus.ObjectPath(adapter.path), {ADAPTER_IFACE: adapter.props[ADAPTER_IFACE]}])
    return adapter.path


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='o')
def AddAdapter(self, name, powered):
    return add_adapter(self, name, powered)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveAdapter(self, name):
    adapter = adapter_named(self, name)
    adapter.remove_devices()
    mockobject.objects.pop(adapter.path).remove_from_connection()
    self.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                    [dbus.ObjectPath(adapter.path), [ADAPTER_IFACE]])


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def SetPowered(self, name, powered):
    adapter_named(self, name).set_powered(bool(powered))


@dbus.service.method(MOCK_IFACE, in_signature='ssna{qv}as', out_signature='b')
def Advertise(self, adapter, address, rssi, manufacturer, uuids):
    data = {int(k): [int(b) for b in v] for k, v in manufacturer.items()}
    return adapter_named(self, adapter).advertise(str(address), int(rssi), data, [str(u) for u in uuids])


@dbus.service.method(MOCK_IFACE, in_signature='suud', out_signature='')
def Flood(self, adapter, count, devices, rate):
    self.flood = FloodRun(adapter_named(self, adapter), int(count), int(devices), float(rate))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='ubd')
def FloodStatus(self):
    flood = getattr(self, 'flood', None)
    if flood is None:
        return (0, False, 0.0)
    end = flood.finished if flood.done else time.monotonic()
    return (flood.emitted, flood.done, end - flood.started)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='buaa{sv}')
def Discovery(self, name):
    adapter = adapter_named(self, name)
    filters = [dbus.Dictionary(f, signature='sv') for f in adapter.active_filters()]
    return (bool(adapter.discovering), adapter.starts, dbus.Array(filters, signature='a{sv}'))


@dbus.service.method(MOCK_IFACE, in_signature='sbud', out_signature='b', async_callbacks=('ok', 'fail'))
def WaitDiscovery(self, name, discovering, starts, timeout, ok, fail):
    adapter = adapter_named(self, name)
    adapter.wait(lambda: bool(adapter.discovering) == bool(discovering) and adapter.starts >= starts,
                 timeout, ok)


@dbus.service.method(MOCK_IFACE, in_signature='sasd', out_signature='b', async_callbacks=('ok', 'fail'))
def WaitFilter(self, name, uuids, timeout, ok, fail):
    adapter = adapter_named(self, name)
    wanted = sorted(full_uuid(u) for u in uuids)
    adapter.wait(lambda: any(sorted(full_uuid(u) for u in f.get('UUIDs', [])) == wanted
                             for f in adapter.active_filters()), timeout, ok)


def load(mock, parameters):
    for name, powered in parameters.get('adapters', []):
        add_adapter(mock, name, powered)
    print('READY', flush=True)
