#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: update
short_description: Update the firmware of Tessaroid devices attached to a host
version_added: 1.0.0
description:
  - Runs the C(updater) tool on the managed host to write a firmware build into one or
    more Tessaroid devices (hubs, switches, instrument modules) that the host reaches
    over USB or TCP/IP.
  - A device that already runs the chosen build is left alone and reported as up to date,
    so running the same task again changes nothing.
  - In check mode the tool reaches every device, chooses the build and makes every check
    of a real run, but writes nothing (C(updater --dry-run)).
  - The result is read from the tool's JSON output (C(updater --json)), one outcome per device.
author:
  - Tessaroid updater developers (!UNKNOWN)
requirements:
  - The C(updater) tool on the managed host, one whose C(--json) output has schema 2.
options:
  serials:
    description:
      - Serial numbers of the devices to update, in hexadecimal (C(40F5849A) or C(0x40F5849A)).
    type: list
    elements: str
    required: true
  build:
    description:
      - The build number to write. It must be in the store (or be downloaded with I(fetch)).
      - Without I(build) and I(file), the newest build in the store is written.
    type: int
  file:
    description:
      - A BIRD firmware file on the managed host to write instead of a stored build.
    type: path
  fetch:
    description:
      - Download the build (the newest, or I(build)) from the update server into the store
        first (C(updater -G)). A build already stored with a matching digest is not downloaded again.
      - In check mode nothing is stored; the tool reports what it would download and checks the
        devices against the build the server offers, fetched into a temporary file it removes.
    type: bool
    default: false
  server_url:
    description:
      - The update server, C(HOST:PORT) or a full URL (C(updater -u)).
      - Without it the tool's default server is used (or C(UPDATER_SERVER_URL) in its environment).
    type: str
  store:
    description:
      - The storage directory of the tool (C(updater -i)); builds and the history are kept in
        its C(updater) subdirectory. Without it, C(~/.quorvane) of the remote user.
    type: path
  jobs:
    description:
      - How many devices are updated at once, 1 to 16 (C(updater -j)). Without it, all of them (at most 16).
    type: int
  allow_older:
    description:
      - Write a build older than the one a device runs (C(updater --allow-older)). Without it
        such a device is refused.
    type: bool
    default: false
  reinstall:
    description:
      - Write the build even to a device that already runs it (C(updater --reinstall)). Such a
        task reports changed every time.
    type: bool
    default: false
  max_failures:
    description:
      - Once this many devices have failed, no further device is started (C(updater --max-failures)).
    type: int
  updater:
    description:
      - Path of the C(updater) tool on the managed host. Without it, C(updater) is looked up in C(PATH).
    type: path
attributes:
  check_mode:
    support: full
    description: Runs the tool with C(--dry-run); nothing is written or downloaded.
  diff_mode:
    support: full
    description: Shows the version and build of each device before and after.
  platform:
    support: full
    platforms: posix
    description: Runs where the updater tool runs, on Linux.
notes:
  - The task fails when any device failed, was refused (another model, an older build without
    I(allow_older), a file made for another device, a stored build whose digest no longer matches)
    or was not found; C(msg) names each of them.
  - The task reports changed only when a device was written (in check mode, when one would be written).
    A device the tool left in its loader after a failed update counts as changed too.
  - Every update is recorded in the tool's history on the managed host; M(tessaroid.firmware.info) reads it.
  - "To roll out over many hosts one at a time and stop at the first host that fails, run the play with
    C(serial: 1) and C(max_fail_percentage: 0)."
seealso:
  - module: tessaroid.firmware.info
'''

EXAMPLES = r'''
- name: Write the newest build from the update server into two devices
  tessaroid.firmware.update:
    serials:
      - 40F5849A
      - 1A2B3C4D
    fetch: true
    server_url: http://127.0.0.1:8080/cgi/u

- name: Write build 1300, already in the store, one device at a time
  tessaroid.firmware.update:
    serials: "{{ station_devices }}"
    build: 1300
    jobs: 1

- name: Write a given file, even when it is older than what the device runs
  tessaroid.firmware.update:
    serials: [40F5849A]
    file: /srv/firmware/switch-2.11.0.bird
    allow_older: true

- name: Plan first; in check mode nothing is written (run the play with --check)
  tessaroid.firmware.update:
    serials: "{{ station_devices }}"
    fetch: true
    server_url: "{{ update_server }}"
  register: plan

- name: Show what each device runs and what it was given
  ansible.builtin.debug:
    msg: "{{ item.serial }}: {{ item.action }}, {{ item.from.build | default('?') }} -> {{ item.to.build | default('?') }}"
  loop: "{{ plan.devices }}"
'''

RETURN = r'''
devices:
  description: One entry per serial number given, in the order given.
  returned: when the tool ran
  type: list
  elements: dict
  contains:
    serial:
      description: The serial number, 8 upper-case hexadecimal digits.
      type: str
      sample: 40F5849A
    action:
      description:
        - What happened to the device.
        - C(updated), C(up_to_date), C(would_write) (check mode), C(refused), C(failed),
          C(stopped) (interrupted), C(not_started) (I(max_failures) reached).
      type: str
      sample: updated
    from:
      description: The version and build the device ran before; null when it was never read.
      type: dict
      sample: {"version": "2.10.1", "build": 1200}
    to:
      description: The build chosen for the device; null when none was chosen.
      type: dict
      sample: {"version": "2.12.0", "build": 1300}
    error:
      description: The one message the tool gave for this device, or null.
      type: str
      sample: "Failed to connect to module [1A2B3C4D]: not found over USB or TCP/IP"
    left:
      description:
        - What the device runs when the tool is done with it (C(application), C(loader),
          C(unconfirmed), C(new firmware)); null when the tool did not touch it.
      type: str
      sample: new firmware
    seconds:
      description: How long the tool spent on the device.
      type: float
      sample: 4.21
msg:
  description: The devices counted by action, or, on failure, each device that was not updated and why.
  returned: always
  type: str
  sample: "1 up to date, 1 updated"
cmd:
  description: The command that was run.
  returned: when the tool ran
  type: list
  elements: str
  sample: ["/usr/bin/updater", "--json", "-U", "-d", "40F5849A"]
rc:
  description: The tool's exit status (0 when every device was updated or up to date).
  returned: when the tool ran
  type: int
  sample: 0
stderr:
  description: The tool's messages for the operator.
  returned: when the tool ran
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tessaroid.firmware.plugins.module_utils.updater_json import serial_text, update_result


def command(module, tool, serials):
    params = module.params
    cmd = [tool, '--json']
    if params['fetch']:
        cmd.append('-G')
    cmd += ['-U', '-d', ','.join(serials)]
    if params['build'] is not None:
        cmd += ['-b', str(params['build'])]
    if params['file']:
        cmd += ['-f', params['file']]
    if params['server_url']:
        cmd += ['-u', params['server_url']]
    if params['store']:
        cmd += ['-i', params['store']]
    if params['jobs'] is not None:
        cmd += ['-j', str(params['jobs'])]
    if params['max_failures'] is not None:
        cmd += ['--max-failures', str(params['max_failures'])]
    if params['allow_older']:
        cmd.append('--allow-older')
    if params['reinstall']:
        cmd.append('--reinstall')
    if module.check_mode:
        cmd.append('--dry-run')
    return cmd


def main():
    module = AnsibleModule(
        argument_spec=dict(
            serials=dict(type='list', elements='str', required=True),
            build=dict(type='int'),
            file=dict(type='path'),
            fetch=dict(type='bool', default=False),
            server_url=dict(type='str'),
            store=dict(type='path'),
            jobs=dict(type='int'),
            allow_older=dict(type='bool', default=False),
            reinstall=dict(type='bool', default=False),
            max_failures=dict(type='int'),
            updater=dict(type='path'),
        ),
        mutually_exclusive=[('build', 'file'), ('fetch', 'file')],
        supports_check_mode=True,
    )

    serials = []
    for given in module.params['serials']:
        serial = serial_text(given)
        if serial is None:
            module.fail_json(msg='not a serial number: %s (hexadecimal, up to 8 digits, not 0)' % given)
        if serial not in serials:
            serials.append(serial)
    if not serials:
        module.fail_json(msg='serials names no device')

    tool = module.params['updater'] or module.get_bin_path('updater', required=True)
    cmd = command(module, tool, serials)
    rc, stdout, stderr = module.run_command(cmd)
    result = update_result(stdout, rc, serials, module.check_mode)
    result['cmd'] = cmd
    result['stderr'] = stderr
    if not module._diff:
        del result['diff']
    if result.pop('failed'):
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
