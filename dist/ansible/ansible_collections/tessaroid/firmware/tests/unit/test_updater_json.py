# -*- coding: utf-8 -*-
# The module results built from the tool's --json output (fixtures/), and
# the command lines the modules run. Run from the collection's root or any
# directory: python3 -m unittest discover -s tests/unit

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The directory that holds ansible_collections/.
sys.path.insert(0, os.path.abspath(os.path.join(HERE, '..', '..', '..', '..', '..')))

# pylint: disable=wrong-import-position
from ansible_collections.tessaroid.firmware.plugins.module_utils import updater_json  # noqa: E402
from ansible_collections.tessaroid.firmware.plugins.modules import update  # noqa: E402


def fixture(name):
    with open(os.path.join(HERE, 'fixtures', name + '.jsonl')) as f:
        return f.read()


def objects(text):
    return [json.loads(line) for line in text.splitlines()]


def only_lines(text, *keep):
    """The start and result lines of a fixture and its lines that hold one of keep."""
    lines = text.splitlines()
    return '\n'.join([lines[0]] + [line for line in lines[1:-1] if any(k in line for k in keep)] + [lines[-1]]) + '\n'


class UpdateResultTest(unittest.TestCase):
    # fixture, serials, check mode, exit status, changed, failed, actions in order, texts msg must hold
    CASES = [
        ('update_updated', ['40F5849A'], False, 0, True, False, ['updated'], ['1 updated']),
        ('update_up_to_date', ['40F5849A'], False, 0, False, False, ['up_to_date'], ['1 up to date']),
        ('update_refused', ['40F5849A'], False, 1, False, True, ['refused'],
         ['40F5849A refused', '--allow-older']),
        ('update_not_found', ['1A2B3C4D'], False, 1, False, True, ['failed'],
         ['1A2B3C4D failed', 'not found over USB or TCP/IP']),
        ('update_dry_run', ['40F5849A', '5A17C0DE'], True, 0, True, False, ['would_write', 'up_to_date'],
         ['1 would write', '1 up to date']),
        # A device that would be written is no write outside check mode.
        ('update_dry_run', ['40F5849A', '5A17C0DE'], False, 0, False, False, ['would_write', 'up_to_date'], []),
        # In the order asked for, whatever order the tool finished them in.
        ('update_fleet', ['40F5849A', '5A17C0DE', '1A2B3C4D', '2B3C4D5E'], False, 1, True, True,
         ['updated', 'up_to_date', 'failed', 'failed'], ['1A2B3C4D failed', '2B3C4D5E failed', 'loader']),
    ]

    def test_outcomes_become_the_result(self):
        for name, serials, check_mode, rc, changed, failed, actions, texts in self.CASES:
            with self.subTest(fixture=name, check_mode=check_mode):
                result = updater_json.update_result(fixture(name), rc, serials, check_mode)
                self.assertEqual(result['changed'], changed)
                self.assertEqual(result['failed'], failed)
                self.assertEqual([d['action'] for d in result['devices']], actions)
                self.assertEqual([d['serial'] for d in result['devices']], serials)
                for text in texts:
                    self.assertIn(text, result['msg'])

    def test_devices_carry_the_outcome_members(self):
        for name, serials, check_mode, rc, dummy, dummy, dummy, dummy in self.CASES:
            with self.subTest(fixture=name):
                outcomes = dict((o['serial'], o) for o in objects(fixture(name)) if o['type'] == 'outcome')
                result = updater_json.update_result(fixture(name), rc, serials, check_mode)
                for device in result['devices']:
                    outcome = outcomes[device['serial']]
                    self.assertEqual(device, dict((k, outcome[k]) for k in updater_json.DEVICE_KEYS))
                    self.assertIsInstance(device['seconds'], float)

    def test_a_device_left_in_its_loader_was_changed(self):
        text = only_lines(fixture('update_fleet'), '2B3C4D5E')
        result = updater_json.update_result(text, 1, ['2B3C4D5E'], False)
        self.assertTrue(result['failed'])
        self.assertTrue(result['changed'])
        # Never touched: not changed.
        result = updater_json.update_result(fixture('update_not_found'), 1, ['1A2B3C4D'], False)
        self.assertFalse(result['changed'])

    def test_output_that_cannot_be_trusted_fails_the_task(self):
        updated = fixture('update_updated')
        cases = [
            ('another schema', fixture('schema1_update'), 0, 'schema 1', False),
            ('stopped before its result line', updated.rsplit('{"type":"result"', 1)[0], 0, 'result line', False),
            ('no output', '', 1, 'start line', False),
            ('a line that is not JSON', updated.replace('{"type":"progress"', 'progress {', 1), 0, 'not JSON', False),
            ('two result lines', updated + '{"type":"result","ok":true,"exit":0}\n', 0, '2 result lines', False),
            ('no outcome for the device', only_lines(updated, 'progress'), 0, '40F5849A: no outcome', False),
            # The device was written all the same.
            ('an exit status the result does not show', updated, 1, 'status 1', True),
            ('the command line refused', fixture('rejected_command_line'), 1, 'Invalid build number', False),
        ]
        for why, text, rc, message, changed in cases:
            with self.subTest(why):
                result = updater_json.update_result(text, rc, ['40F5849A'], False)
                self.assertTrue(result['failed'])
                self.assertEqual(result['changed'], changed)
                self.assertIn(message, result['msg'])

    def test_outcomes_of_devices_not_asked_for_fail_the_task(self):
        result = updater_json.update_result(fixture('update_dry_run'), 0, ['40F5849A'], True)
        self.assertTrue(result['failed'])
        self.assertIn('not asked for: 5A17C0DE', result['msg'])

    def test_diff_shows_each_device_before_and_after(self):
        result = updater_json.update_result(fixture('update_dry_run'), 0, ['40F5849A', '5A17C0DE'], True)
        self.assertEqual(result['diff'], [
            {'before_header': '40F5849A', 'after_header': '40F5849A',
             'before': '2.10.1 (build 1200)\n', 'after': '2.12.0 (build 1300)\n'},
            {'before_header': '5A17C0DE', 'after_header': '5A17C0DE',
             'before': '2.12.0 (build 1300)\n', 'after': '2.12.0 (build 1300)\n'},
        ])
        # A device refused keeps what it runs; one never read has nothing.
        refused = updater_json.update_result(fixture('update_refused'), 1, ['40F5849A'], False)['diff'][0]
        self.assertEqual(refused['before'], refused['after'])
        missing = updater_json.update_result(fixture('update_not_found'), 1, ['1A2B3C4D'], False)['diff'][0]
        self.assertEqual((missing['before'], missing['after']), ('none\n', 'none\n'))


class ListingTest(unittest.TestCase):
    def test_objects_of_a_listing(self):
        for name, kind in (('discover', 'device'), ('local_builds', 'build'), ('history', 'history')):
            with self.subTest(fixture=name):
                listed = updater_json.listing(fixture(name), 0, kind)
                expected = [dict((k, v) for k, v in o.items() if k != 'type') for o in objects(fixture(name))
                            if o['type'] == kind]
                self.assertTrue(expected, 'the fixture lists nothing')
                self.assertEqual(listed, expected)
        devices = updater_json.listing(fixture('discover'), 0, 'device')
        self.assertTrue({'40F5849A', '5A17C0DE'} <= set(d['serial'] for d in devices))
        builds = updater_json.listing(fixture('local_builds'), 0, 'build')
        self.assertEqual([b['build'] for b in builds], [1300, 1200])
        for record in updater_json.listing(fixture('history'), 0, 'history'):
            self.assertEqual(record['serial'], '40F5849A')
            self.assertRegex(record['time'], r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$')

    def test_a_failed_listing_raises_the_tools_message(self):
        with self.assertRaisesRegex(updater_json.UpdaterOutputError, 'Invalid build number'):
            updater_json.listing(fixture('rejected_command_line'), 1, 'device')
        with self.assertRaisesRegex(updater_json.UpdaterOutputError, 'schema 1'):
            updater_json.listing(fixture('schema1_update'), 0, 'device')


class SerialTextTest(unittest.TestCase):
    def test_serial_numbers_as_the_tool_writes_them(self):
        cases = [('40F5849A', '40F5849A'), ('40f5849a', '40F5849A'), ('0x40F5849A', '40F5849A'),
                 (' 1A2B ', '00001A2B'), ('0', None), ('0x', None), ('12G4', None), ('123456789', None), ('', None),
                 ('40F5849A,1A2B3C4D', None)]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(updater_json.serial_text(given), expected)


class FakeModule:
    def __init__(self, check_mode=False, **params):
        self.check_mode = check_mode
        self.params = dict(fetch=False, build=None, file=None, server_url=None, store=None, jobs=None,
                           max_failures=None, allow_older=False, reinstall=False)
        self.params.update(params)


class CommandTest(unittest.TestCase):
    def test_options_become_arguments(self):
        tool = '/opt/updater'
        serials = ['40F5849A', '1A2B3C4D']
        cases = [
            (FakeModule(), [tool, '--json', '-U', '-d', '40F5849A,1A2B3C4D']),
            # Check mode writes nothing.
            (FakeModule(check_mode=True, fetch=True),
             [tool, '--json', '-G', '-U', '-d', '40F5849A,1A2B3C4D', '--dry-run']),
            (FakeModule(build=1300, server_url='http://127.0.0.1:8080/cgi/u', store='/srv/store', jobs=2,
                        max_failures=1, allow_older=True, reinstall=True),
             [tool, '--json', '-U', '-d', '40F5849A,1A2B3C4D', '-b', '1300', '-u', 'http://127.0.0.1:8080/cgi/u',
              '-i', '/srv/store', '-j', '2', '--max-failures', '1', '--allow-older', '--reinstall']),
            (FakeModule(file='/srv/fw file.bird'), [tool, '--json', '-U', '-d', '40F5849A,1A2B3C4D', '-f', '/srv/fw file.bird']),
        ]
        for module, expected in cases:
            with self.subTest(expected=' '.join(expected)):
                self.assertEqual(update.command(module, tool, serials), expected)


if __name__ == '__main__':
    unittest.main()
