'''A StatusNotifierWatcher for tests: it takes every item's registration,
read back with the mock's GetCalls. A template is loaded before the mock
serves calls, so a registration sent as soon as the name appears is taken.'''

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddMethod(MAIN_IFACE, 'RegisterStatusNotifierItem', 's', '', '')
