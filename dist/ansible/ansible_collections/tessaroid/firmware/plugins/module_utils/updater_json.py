# -*- coding: utf-8 -*-
# Reading the updater's --json output: JSON Lines on standard output, a
# start line first, a result line last. The modules build their results
# from these objects only; the operator's text on standard error is never
# parsed.

from __future__ import absolute_import, division, print_function
__metaclass__ = type


import json
import re

SCHEMA = 2

# What a device of a -U run ends in.
ACTIONS_DONE = ('updated', 'up_to_date', 'would_write')
ACTIONS_NOT_DONE = ('refused', 'failed', 'stopped', 'not_started')
# Where a device that was not updated may still have been changed.
LEFT_UNCHANGED = (None, 'application')

DEVICE_KEYS = ('serial', 'action', 'from', 'to', 'error', 'left', 'seconds')

_SERIAL = re.compile(r'^(0[xX])?([0-9A-Fa-f]{1,8})$')


class UpdaterOutputError(Exception):
    """The tool's standard output is not what this collection reads."""


def serial_text(value):
    """A serial number as the tool writes it (8 upper-case hex digits), or
    None when the text is not one."""
    match = _SERIAL.match(str(value).strip())
    if not match or int(match.group(2), 16) == 0:
        return None
    return '%08X' % int(match.group(2), 16)


def read_lines(stdout):
    """The objects of one run: (start, objects between, result). Raises
    UpdaterOutputError when a line is not a JSON object, the start line
    is missing or of another schema, or the result line is missing."""
    objects = []
    for number, line in enumerate(stdout.splitlines(), 1):
        if not line.strip():
            continue
        try:
            obj = json.loads(line)
        except ValueError:
            raise UpdaterOutputError('line %d of the output is not JSON: %s' % (number, line[:200]))
        if not isinstance(obj, dict) or 'type' not in obj:
            raise UpdaterOutputError('line %d of the output is not an object with a type: %s' % (number, line[:200]))
        objects.append(obj)
    if not objects or objects[0]['type'] != 'start':
        raise UpdaterOutputError('the output does not begin with a start line')
    start = objects[0]
    if start.get('schema') != SCHEMA:
        raise UpdaterOutputError('the tool writes JSON schema %s; this collection reads schema %d' % (start.get('schema'), SCHEMA))
    if objects[-1]['type'] != 'result':
        raise UpdaterOutputError('the output does not end with a result line (the tool stopped early)')
    results = [o for o in objects if o['type'] == 'result']
    if len(results) != 1:
        raise UpdaterOutputError('the output has %d result lines, not one' % len(results))
    return start, objects[1:-1], objects[-1]


def of_type(objects, kind):
    """The objects of one type, without their type member."""
    return [dict((k, v) for k, v in o.items() if k != 'type') for o in objects if o['type'] == kind]


def _build_text(build):
    if not build:
        return 'none'
    return '%s (build %s)' % (build.get('version'), build.get('build'))


def _device_diff(device, check_mode):
    before = device.get('from')
    written = device['action'] == ('would_write' if check_mode else 'updated')
    after = device.get('to') if written else before
    return {
        'before_header': device['serial'],
        'after_header': device['serial'],
        'before': _build_text(before) + '\n',
        'after': _build_text(after) + '\n',
    }


def _counted(devices):
    counts = {}
    for device in devices:
        counts[device['action']] = counts.get(device['action'], 0) + 1
    return ', '.join('%d %s' % (n, action.replace('_', ' ')) for action, n in sorted(counts.items()))


def update_result(stdout, rc, serials, check_mode):
    """The module result of one -U run of the serial numbers given, from
    the tool's standard output and exit status."""
    try:
        dummy, objects, result = read_lines(stdout)
    except UpdaterOutputError as e:
        return {'changed': False, 'failed': True, 'msg': str(e), 'devices': [], 'rc': rc}

    outcomes = {}
    for outcome in of_type(objects, 'outcome'):
        outcomes[outcome.get('serial')] = outcome
    devices = []
    problems = []
    for serial in serials:
        outcome = outcomes.get(serial)
        if outcome is None:
            problems.append('%s: no outcome' % serial)
            continue
        device = dict((k, outcome.get(k)) for k in DEVICE_KEYS)
        devices.append(device)
        if device['action'] not in ACTIONS_DONE:
            problems.append('%s %s%s' % (serial, str(device['action']).replace('_', ' '),
                                         ': %s' % device['error'] if device['error'] else ''))
    extra = sorted(s for s in outcomes if s not in serials)
    if extra:
        problems.append('outcomes for devices not asked for: %s' % ', '.join(str(s) for s in extra))

    written = 'would_write' if check_mode else 'updated'
    changed = any(d['action'] == written for d in devices)
    if not check_mode:
        # A device the tool left in its loader, or with firmware it did
        # not confirm, was changed although it was not updated.
        changed = changed or any(d['action'] in ACTIONS_NOT_DONE and d['left'] not in LEFT_UNCHANGED for d in devices)

    failed = bool(problems) or rc != 0 or result.get('exit') != 0
    out = {'changed': changed, 'failed': failed, 'devices': devices, 'rc': rc,
           'diff': [_device_diff(d, check_mode) for d in devices]}
    if not outcomes and result.get('error'):
        # The run ended before any device, e.g. the command line was refused.
        out['msg'] = result['error']
    elif problems:
        out['msg'] = 'not every device was updated: ' + '; '.join(problems)
    elif failed:
        out['msg'] = result.get('error') or 'the tool exited with status %d' % rc
    else:
        out['msg'] = _counted(devices)
    return out


def listing(stdout, rc, kind):
    """The objects of one type that a listing command (-D, -L, --history)
    printed. Raises UpdaterOutputError, with the tool's own message, when
    the command failed."""
    dummy, objects, result = read_lines(stdout)
    if rc != 0 or result.get('exit') != 0:
        raise UpdaterOutputError(result.get('error') or 'the tool exited with status %d' % rc)
    return of_type(objects, kind)
