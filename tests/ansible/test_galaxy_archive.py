#!/usr/bin/python3
"""The collection's archive: ansible-galaxy builds it into the build tree
(UPDATER_ARCHIVE_DIR), it installs from there without a network, and the
modules it carries document themselves from the installed copy."""

import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

COLLECTION = os.environ.get('UPDATER_COLLECTION_DIR', '')
ARCHIVE_DIR = os.environ.get('UPDATER_ARCHIVE_DIR', '')


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=120, **kwargs)


class GalaxyArchiveTest(unittest.TestCase):
    def test_archive_builds_installs_and_documents(self):
        os.makedirs(ARCHIVE_DIR, exist_ok=True)
        run('ansible-galaxy', 'collection', 'build', '--force', '--output-path', ARCHIVE_DIR, COLLECTION)
        archive = os.path.join(ARCHIVE_DIR, 'tessaroid-firmware-1.0.0.tar.gz')
        with tarfile.open(archive) as tar:
            names = tar.getnames()
        for wanted in ('MANIFEST.json', 'README.md', 'plugins/modules/update.py', 'plugins/modules/info.py',
                       'plugins/module_utils/updater_json.py', 'examples/rollout.yml', 'meta/runtime.yml'):
            self.assertIn(wanted, names)
        self.assertFalse([n for n in names if n.startswith('tests/output')], 'sanity results were packed')

        with tempfile.TemporaryDirectory() as where:
            env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=where, ANSIBLE_HOME=where)
            run('ansible-galaxy', 'collection', 'install', '--offline', '-p', where, archive, env=env)
            installed = os.path.join(where, 'ansible_collections', 'tessaroid', 'firmware')
            self.assertTrue(os.path.isfile(os.path.join(installed, 'plugins', 'modules', 'update.py')))
            doc = run('ansible-doc', '-t', 'module', 'tessaroid.firmware.update', env=env).stdout
            self.assertIn('check_mode', doc)
            self.assertIn(installed, doc)


if __name__ == '__main__':
    if not shutil.which('ansible-galaxy') or not COLLECTION or not ARCHIVE_DIR:
        print('no ansible-galaxy (Debian package ansible-core) or no collection named: skipped')
        sys.exit(77)
    unittest.main()
