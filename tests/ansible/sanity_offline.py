#!/usr/bin/python3
"""ansible-test sanity without the network.

ansible-test gives each sanity test that has requirements a virtual
environment of its own and fills it from the Python package index, which
this machine does not reach. Here those tests run on the system's Python
instead, with the same tools from Debian packages (pylint, pycodestyle,
yamllint, voluptuous); ansible-test's own test code, configuration and
file selection are unchanged. Arguments are ansible-test's, e.g.
`sanity_offline.py sanity --python 3.11`, run from the collection's root.
"""

import os
import sys
import tempfile

try:
    from ansible_test._internal import main
    from ansible_test._internal.commands import sanity
    from ansible_test._internal.host_configs import VirtualPythonConfig
    from ansible_test._internal import util
except ImportError:
    print('no ansible-test here (Debian package ansible-core): skipped')
    sys.exit(77)

IMPORT_TEST = getattr(__import__('ansible_test._internal.commands.sanity', fromlist=['import']), 'import')


def system_python(args, python, name, coverage=False, minimize=False):  # pylint: disable=unused-argument
    """The interpreter the test was asked to use, with the system's packages."""
    return VirtualPythonConfig(version=python.version, path=python.path)


def command_output(stdout, stderr, _format=util.format_command_output):
    """ansible-test's own formatting, which fails on an output it did not capture."""
    return _format(stdout or '', stderr or '')


util.format_command_output = command_output
sanity.create_sanity_virtualenv = system_python
sanity.check_sanity_virtualenv_yaml = lambda python: True
IMPORT_TEST.create_sanity_virtualenv = system_python
IMPORT_TEST.check_sanity_virtualenv_yaml = sanity.check_sanity_virtualenv_yaml


if __name__ == '__main__':
    # The scripts ansible-test puts in front of the tools start with
    # `env python`, which a virtual environment has and Debian does not.
    with tempfile.TemporaryDirectory() as bin_dir:
        os.symlink(sys.executable, os.path.join(bin_dir, 'python'))
        os.environ['PATH'] = bin_dir + os.pathsep + os.environ['PATH']
        sys.exit(main())
