#!/usr/bin/python3
"""A firmware rollout with ansible-playbook over three test stations, each
a network namespace of its own reached over SSH, with simulated Ethernet
modules and a local update server (stations.py). The collection's example
playbook (examples/rollout.yml) runs: in check mode, then for real while
one module of the second station fails (the third station is then never
reached), then with the fault removed, then once more, which changes
nothing. What the simulators received shows what was written.

Environment: UPDATER_BUILD_DIR (the build tree), UPDATER_COLLECTION_DIR.
Needs root (sshd) and exits 77 where the machine lacks a program it runs."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import stations  # noqa: E402  pylint: disable=wrong-import-position

BUILD_DIR = os.environ.get('UPDATER_BUILD_DIR', '')
COLLECTION = os.environ.get('UPDATER_COLLECTION_DIR', '')
PLAYBOOK = os.path.join(COLLECTION, 'examples', 'rollout.yml')
# Written from the module's documentation alone.
FROM_DOCS = os.path.join(HERE, 'from_docs.yml')

STALE = ('2.10.1', 1200)
NEWEST = ('2.12.0', 1300)
# The fault of the second station's first module: every PREPARE of its
# loader is refused, so its update fails before anything is written.
FAULT = 'status=prepare@*'


class Rollout:
    """ansible-playbook and ansible against the lab's stations."""

    def __init__(self, lab):
        self.lab = lab
        self.runs = 0
        self.inventory = os.path.join(lab.work, 'inventory.ini')
        ssh_args = '-o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes -o BatchMode=yes' % lab.known_hosts
        with open(self.inventory, 'w') as f:
            f.write('[stations]\n')
            for s in lab.stations:
                f.write("%s ansible_host=%s station_devices='%s' update_server=%s updater_store=%s\n"
                        % (s.name, s.address, json.dumps([m.serial for m in s.modules]), s.server_url, s.store))
            f.write('\n[stations:vars]\nansible_user=root\nansible_python_interpreter=/usr/bin/python3\n')
            f.write('ansible_ssh_private_key_file=%s\n' % lab.client_key)
            f.write("ansible_ssh_common_args='%s'\n" % ssh_args)
            f.write('updater_path=%s\n' % lab.bin('updater'))
        home = os.path.join(lab.work, 'ansible')
        os.makedirs(home)
        self.env = dict(os.environ)
        self.env.update({
            'ANSIBLE_HOME': home,
            'ANSIBLE_COLLECTIONS_PATH': os.path.dirname(os.path.dirname(os.path.dirname(COLLECTION))),
            'ANSIBLE_CALLBACK_PLUGINS': os.path.join(HERE, 'callback_plugins'),
            'ANSIBLE_CALLBACKS_ENABLED': 'record_results',
            'ANSIBLE_LOAD_CALLBACK_PLUGINS': '1',
            'ANSIBLE_PIPELINING': '1',
            'ANSIBLE_HOST_KEY_CHECKING': '1',
            'ANSIBLE_LOCAL_TEMP': os.path.join(home, 'tmp'),
            'ANSIBLE_REMOTE_TEMP': os.path.join(home, 'remote'),
            'ANSIBLE_SSH_CONTROL_PATH_DIR': os.path.join(home, 'cp'),
            'ANSIBLE_NOCOLOR': '1',
            'ANSIBLE_FORKS': '5',
            'ANSIBLE_TIMEOUT': '20',
        })

    def _run(self, args):
        self.runs += 1
        results = os.path.join(self.lab.work, 'results.%d.jsonl' % self.runs)
        env = dict(self.env, UPDATER_ANSIBLE_RESULTS=results)
        done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=240, check=False)
        records = []
        if os.path.exists(results):
            with open(results) as f:
                records = [json.loads(line) for line in f]
        return done, records

    def playbook(self, *extra, path=PLAYBOOK):
        done, records = self._run(['ansible-playbook', '-i', self.inventory, path] + list(extra))
        updates = dict((r['host'], r) for r in records if r['action'] == 'tessaroid.firmware.update')
        return done, updates

    def info(self, station, args):
        done, records = self._run(['ansible', '-i', self.inventory, station.name, '-m', 'tessaroid.firmware.info',
                                   '-a', json.dumps(args)])
        return done, records


def actions(record):
    return [d['action'] for d in record['result']['devices']]


class AnsibleRolloutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix='updater-ansible.')
        cls.lab = stations.Lab(cls.work, BUILD_DIR)
        try:
            one, two, three = (cls.lab.add_station() for _ in range(3))
            cls.stale1 = one.add_module('40F5849A', *STALE)
            cls.current1 = one.add_module('40F5849B', *NEWEST)
            cls.faulty = two.add_module('5A17C0DE', *STALE, faults=[FAULT])
            cls.stale2 = two.add_module('5A17C0DF', *STALE)
            cls.stale3 = three.add_module('2B3C4D5E', *STALE)
            for station in cls.lab.stations:
                station.serve_builds([STALE, NEWEST])
                station.start_sshd()
            # Nothing is staged: check mode plans against the build the
            # server offers and must leave the stores as they are.
            cls.staged = dict((s.name, s.stored_files()) for s in cls.lab.stations)
            cls.rollout = Rollout(cls.lab)
        except Exception:
            cls.lab.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def modules(self):
        return [m for s in self.lab.stations for m in s.modules]

    def assert_ran(self, done, ok):
        output = done.stdout + done.stderr
        if ok:
            self.assertEqual(done.returncode, 0, output)
        else:
            self.assertNotEqual(done.returncode, 0, output)

    def test_rollout(self):
        names = [s.name for s in self.lab.stations]

        # 1. Check mode: the plan, and nothing written or downloaded.
        for m in self.modules():
            m.mark()
        done, updates = self.rollout.playbook('--check', '--diff')
        self.assert_ran(done, ok=True)
        self.assertEqual(sorted(updates), names)
        self.assertEqual(actions(updates['station-1']), ['would_write', 'up_to_date'])
        self.assertEqual(actions(updates['station-2']), ['would_write', 'would_write'])
        self.assertEqual(actions(updates['station-3']), ['would_write'])
        for name in names:
            self.assertEqual(updates[name]['status'], 'changed', updates[name])
            self.assertIn('--dry-run', updates[name]['result']['cmd'])
        self.assertIn('2.12.0 (build 1300)', done.stdout, 'no diff shown')
        for m in self.modules():
            self.assertTrue(m.connected(), m.serial + ' was not reached')
            self.assertEqual(m.loader_requests(), [], m.serial + ' was sent loader requests in check mode')
        for s in self.lab.stations:
            self.assertEqual(s.history(), [], 'a dry run was recorded')
            self.assertEqual(s.stored_files(), self.staged[s.name], 'a dry run changed the store')

        # 2. The rollout stops at the station whose module fails.
        for m in self.modules():
            m.mark()
        done, updates = self.rollout.playbook()
        self.assert_ran(done, ok=False)
        self.assertEqual(sorted(updates), ['station-1', 'station-2'])
        self.assertEqual(updates['station-1']['status'], 'changed')
        self.assertEqual(actions(updates['station-1']), ['updated', 'up_to_date'])
        self.assertEqual(updates['station-2']['status'], 'failed')
        self.assertEqual(actions(updates['station-2'])[0], 'failed')
        self.assertIn('5A17C0DE failed', updates['station-2']['result']['msg'])
        self.assertIn('write', self.stale1.loader_requests())
        self.assertEqual(self.current1.loader_requests(), [], 'an up-to-date module was written')
        self.assertNotIn('write', self.faulty.loader_requests())
        self.assertFalse(self.stale3.connected(), 'the station after the failing one was reached')

        # 3. With the fault removed, the whole rollout.
        self.faulty.restart(faults=())
        for m in self.modules():
            m.mark()
        done, updates = self.rollout.playbook()
        self.assert_ran(done, ok=True)
        self.assertEqual(sorted(updates), names)
        self.assertEqual(updates['station-1']['status'], 'ok')
        self.assertEqual(actions(updates['station-1']), ['up_to_date', 'up_to_date'])
        self.assertEqual(updates['station-2']['status'], 'changed')
        self.assertEqual(actions(updates['station-2'])[0], 'updated')
        self.assertEqual(updates['station-3']['status'], 'changed')
        self.assertEqual(actions(updates['station-3']), ['updated'])
        self.assertIn('write', self.faulty.loader_requests())
        self.assertIn('write', self.stale3.loader_requests())
        self.assertEqual(self.stale1.loader_requests(), [])

        # 4. The same run again changes nothing anywhere.
        for m in self.modules():
            m.mark()
        done, updates = self.rollout.playbook()
        self.assert_ran(done, ok=True)
        self.assertEqual(sorted(updates), names)
        for name in names:
            self.assertEqual(updates[name]['status'], 'ok', updates[name])
            self.assertEqual(set(actions(updates[name])), {'up_to_date'})
        for m in self.modules():
            self.assertEqual(m.loader_requests(), [], m.serial + ' was written again')

        # What the stations see and recorded, through the info module.
        done, records = self.rollout.info(self.lab.stations[1], {
            'gather': ['devices', 'stored', 'history'], 'transport': 'TCPIP', 'serials': ['5A17C0DE'],
            'store': self.lab.stations[1].store, 'updater': self.lab.bin('updater')})
        self.assert_ran(done, ok=True)
        result = records[0]['result']
        self.assertEqual(records[0]['status'], 'ok')
        self.assertEqual(sorted((d['serial'], d.get('build')) for d in result['devices']),
                         [('5A17C0DE', 1300), ('5A17C0DF', 1300)])
        self.assertEqual([b['build'] for b in result['stored']['5A17C0DE']], [1300])
        history = [h['action'] for h in result['history']]
        self.assertEqual(history[:2], ['failed', 'updated'], result['history'])
        self.assertEqual(set(history[2:]) - {'up_to_date'}, set(), result['history'])

        # 5. The playbook written from the documentation, on the modules as they
        # were at the start: check mode, a real run, a rerun.
        for m in self.modules():
            m.restart(faults=())
        stale = [m for m in self.modules() if (m.version, m.build) == STALE]
        for step, extra in (('check', ['--check']), ('run', []), ('rerun', [])):
            for m in self.modules():
                m.mark()
            done, updates = self.rollout.playbook(*extra, path=FROM_DOCS)
            self.assert_ran(done, ok=True)
            self.assertEqual(sorted(updates), names)
            statuses = set(u['status'] for u in updates.values())
            self.assertEqual(statuses, {'ok'} if step == 'rerun' else {'changed'}, step)
            for m in self.modules():
                written = m in stale and step == 'run'
                self.assertEqual('write' in m.loader_requests(), written, '%s in the %s' % (m.serial, step))


if __name__ == '__main__':
    if os.geteuid() != 0:
        print('needs root (sshd in the stations\' namespaces): skipped')
        sys.exit(77)
    missing = [p for p in ('/usr/bin/unshare', '/usr/bin/nsenter', '/usr/sbin/sshd', '/usr/bin/ssh-keygen',
                           '/usr/bin/ansible-playbook') if not os.access(p, os.X_OK)]
    if missing or not BUILD_DIR or not COLLECTION:
        print('missing here: %s: skipped' % (', '.join(missing) or 'UPDATER_BUILD_DIR, UPDATER_COLLECTION_DIR'))
        sys.exit(77)
    # Until the tool writes outcomes (schema 2), there is nothing to roll out with.
    start = subprocess.run([os.path.join(BUILD_DIR, 'updater'), '--json', '-h'], capture_output=True, text=True,
                           timeout=30, check=False).stdout.splitlines()
    if start and json.loads(start[0]).get('schema') == 1:
        print('the tool writes JSON schema 1, without outcomes: skipped')
        sys.exit(77)
    stations.enter_private_namespaces()
    unittest.main()
