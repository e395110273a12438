#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: info
short_description: What Tessaroid devices a host sees, the builds it stores and its update history
version_added: 1.0.0
description:
  - Runs the C(updater) tool on the managed host and reports, from its JSON output
    (C(updater --json)), the devices the host sees (C(updater -D)), the builds stored for
    given devices (C(updater -L)) and the records of earlier updates (C(updater --history)).
  - Reads only; nothing on the host or on a device is changed.
author:
  - Tessaroid updater developers (!UNKNOWN)
requirements:
  - The C(updater) tool on the managed host, one whose C(--json) output has schema 2.
options:
  gather:
    description:
      - What to report. C(devices) the devices found over I(transport); C(stored) the builds
        in the store for each of I(serials); C(history) the update records (of I(serials) when given, else of all devices).
    type: list
    elements: str
    choices: [devices, stored, history]
    default: [devices]
  serials:
    description:
      - Serial numbers in hexadecimal. Needed for C(stored); for C(history) they pick the devices.
    type: list
    elements: str
    default: []
  transport:
    description:
      - Where to look for devices. C(TCPIP) searches the host's networks.
    type: str
    choices: [USB, TCPIP]
    default: USB
  router:
    description:
      - Serial number of a router module; the devices behind it on its I2C network are listed (C(updater -D -r)).
    type: str
  store:
    description:
      - The storage directory of the tool (C(updater -i)). Without it, C(~/.quorvane) of the remote user.
    type: path
  updater:
    description:
      - Path of the C(updater) tool on the managed host. Without it, C(updater) is looked up in C(PATH).
    type: path
attributes:
  check_mode:
    support: full
    description: Reads only, in check mode as well.
  diff_mode:
    support: none
    description: Reports nothing as changed, so there is nothing to show.
  platform:
    support: full
    platforms: posix
    description: Runs where the updater tool runs, on Linux.
seealso:
  - module: tessaroid.firmware.update
'''

EXAMPLES = r'''
- name: The devices on USB
  tessaroid.firmware.info:
  register: usb

- name: The devices over TCP/IP, the builds stored for two of them and their history
  tessaroid.firmware.info:
    gather: [devices, stored, history]
    transport: TCPIP
    serials: [40F5849A, 1A2B3C4D]
  register: station

- name: The serial numbers of the devices that run a build older than 1300
  ansible.builtin.debug:
    msg: "{{ usb.devices | selectattr('build', 'defined') | selectattr('build', 'lt', 1300) | map(attribute='serial') | list }}"
'''

RETURN = r'''
devices:
  description:
    - The devices found, as the tool lists them. A device that could not be read has
      C(error) and C(error_code) instead of C(version), C(build), C(address), C(router) and C(name);
      one that another program holds also has C(held_by), a list of C(pid) and C(program) (null when
      its name cannot be read) per program, or null when the system names none.
  returned: when I(gather) has C(devices)
  type: list
  elements: dict
  sample:
    - {"serial": "40F5849A", "model": "TS-Switch2", "model_code": 13, "transport": "TCPIP",
       "version": "2.10.1", "build": 1200, "address": 2, "router": 0, "ip": "192.0.2.5"}
stored:
  description:
    - For each serial number, the builds in the store, newest first, each with C(build), C(version),
      C(file) and, for a downloaded build, C(digest) (C(match), C(missing), C(CHANGED), ...) and C(sha256).
  returned: when I(gather) has C(stored)
  type: dict
  sample:
    40F5849A:
      - {"serial": "40F5849A", "build": 1300, "version": "2.12.0", "file": "/root/.quorvane/updater/40F5849A/1300.bird",
         "digest": "match", "sha256": "5f2b..."}
history:
  description:
    - The records of earlier updates and recoveries, oldest first, each with C(time), C(host), C(tool),
      C(command), C(serial), C(model), C(from), C(to), C(file), C(sha256), C(action), C(error), C(left) and C(seconds).
  returned: when I(gather) has C(history)
  type: list
  elements: dict
  sample:
    - {"time": "2027-01-02T14:03:05Z", "host": "station-1", "command": "update", "serial": "40F5849A",
       "action": "updated", "from": {"version": "2.10.1", "build": 1200}, "to": {"version": "2.12.0", "build": 1300}}
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tessaroid.firmware.plugins.module_utils.updater_json import (
    UpdaterOutputError, listing, serial_text)


def serial_list(module, given):
    serials = []
    for value in given:
        serial = serial_text(value)
        if serial is None:
            module.fail_json(msg='not a serial number: %s (hexadecimal, up to 8 digits, not 0)' % value)
        if serial not in serials:
            serials.append(serial)
    return serials


def run(module, args, kind):
    rc, stdout, stderr = module.run_command(args)
    try:
        return listing(stdout, rc, kind)
    except UpdaterOutputError as e:
        module.fail_json(msg=str(e), cmd=args, rc=rc, stderr=stderr)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            gather=dict(type='list', elements='str', choices=['devices', 'stored', 'history'], default=['devices']),
            serials=dict(type='list', elements='str', default=[]),
            transport=dict(type='str', choices=['USB', 'TCPIP'], default='USB'),
            router=dict(type='str'),
            store=dict(type='path'),
            updater=dict(type='path'),
        ),
        supports_check_mode=True,
    )
    params = module.params
    serials = serial_list(module, params['serials'])
    if 'stored' in params['gather'] and not serials:
        module.fail_json(msg='gather has stored: serials must name the devices')
    tool = params['updater'] or module.get_bin_path('updater', required=True)
    base = [tool, '--json']
    if params['store']:
        base += ['-i', params['store']]

    result = dict(changed=False)
    if 'devices' in params['gather']:
        args = base + ['-D', '-t', params['transport']]
        if params['router']:
            router = serial_list(module, [params['router']])[0]
            args += ['-r', router]
        result['devices'] = run(module, args, 'device')
    if 'stored' in params['gather']:
        result['stored'] = dict((s, run(module, base + ['-L', '-d', s], 'build')) for s in serials)
    if 'history' in params['gather']:
        if serials:
            result['history'] = []
            for s in serials:
                result['history'] += run(module, base + ['--history', '-d', s], 'history')
            result['history'].sort(key=lambda record: record.get('time', ''))
        else:
            result['history'] = run(module, base + ['--history'], 'history')
    module.exit_json(**result)


if __name__ == '__main__':
    main()
