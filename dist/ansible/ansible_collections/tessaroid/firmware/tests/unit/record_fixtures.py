"""Records the JSON fixtures of the unit tests from a built tool, against
simulated Ethernet modules in a network namespace of its own and a local
update server on its loopback (the lab of the repository's
tests/ansible/stations.py). As root, from the repository:

    /usr/bin/python3 dist/ansible/ansible_collections/tessaroid/firmware/tests/unit/record_fixtures.py build/default

rewrites tests/unit/fixtures/*.jsonl except schema1_update.jsonl (an output
of the first schema, kept to show that it is refused)."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.abspath(os.path.join(HERE, '..', '..', '..', '..', '..', '..', '..'))
FIXTURES = os.path.join(HERE, 'fixtures')
sys.path.insert(0, os.path.join(REPOSITORY, 'tests', 'ansible'))

import stations  # noqa: E402  pylint: disable=wrong-import-position,import-error

STALE = ('2.10.1', 1200)
NEWEST = ('2.12.0', 1300)
ABSENT = '1A2B3C4D'


def main(build_dir):
    work = tempfile.mkdtemp(prefix='updater-fixtures.')
    lab = stations.Lab(work, build_dir, ssh=False)
    try:
        station = lab.add_station()
        stale = station.add_module('40F5849A', *STALE)
        station.add_module('5A17C0DE', *NEWEST)
        # Its loader refuses every WRITE: the update fails with the module in its loader.
        station.add_module('2B3C4D5E', *STALE, faults=['status=write@*'])
        station.serve_builds([STALE, NEWEST], more_serials=[ABSENT])

        def tool(*args):
            return station.inside_status(lab.bin('updater'), '-u', station.server_url, '-i', station.store, *args)

        def record(name, *args):
            done = tool('--json', *args)
            with open(os.path.join(FIXTURES, name + '.jsonl'), 'w') as f:
                f.write(done.stdout)
            print('%s: exit %d, %d lines' % (name, done.returncode, len(done.stdout.splitlines())))

        for serial in ('40F5849A', '5A17C0DE', '2B3C4D5E', ABSENT):
            tool('-G', '-d', serial)
            tool('-G', '-d', serial, '-b', str(STALE[1]))
        record('update_dry_run', '-U', '-d', '40F5849A,5A17C0DE', '--dry-run')
        record('update_fleet', '-U', '-d', '5A17C0DE,%s,40F5849A,2B3C4D5E' % ABSENT)
        stale.restart()
        record('update_updated', '-U', '-d', '40F5849A')
        record('update_up_to_date', '-U', '-d', '40F5849A')
        record('update_refused', '-U', '-d', '40F5849A', '-b', str(STALE[1]))
        record('update_not_found', '-U', '-d', ABSENT)
        record('rejected_command_line', '-U', '-d', '40F5849A', '-b', 'x')
        record('discover', '-D', '-t', 'TCPIP')
        record('local_builds', '-L', '-d', '40F5849A')
        record('history', '--history', '-d', '40F5849A')
    finally:
        lab.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit('usage: record_fixtures.py BUILD_DIR')
    if os.geteuid() != 0:
        sys.exit('record_fixtures.py: run it as root (network namespaces)')
    stations.enter_private_namespaces()
    main(os.path.abspath(sys.argv[1]))
