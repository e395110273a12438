# An Ansible callback for the tests: every task result of a playbook run, one
# JSON object per line, appended to the file UPDATER_ANSIBLE_RESULTS names.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = '''
    name: record_results
    type: aggregate
    short_description: task results as JSON lines, for the tests
    description: Appends each task result to the file named by UPDATER_ANSIBLE_RESULTS.
'''


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'record_results'
    CALLBACK_NEEDS_ENABLED = True

    def _record(self, result, status):
        with open(os.environ['UPDATER_ANSIBLE_RESULTS'], 'a') as f:
            f.write(json.dumps({'host': result._host.get_name(), 'task': result._task.get_name(),
                                'action': result._task.action, 'status': status,
                                'result': result._result}, default=str) + '\n')

    def v2_runner_on_ok(self, result):
        self._record(result, 'changed' if result._result.get('changed') else 'ok')

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, 'failed')

    def v2_runner_on_unreachable(self, result):
        self._record(result, 'unreachable')

    def v2_runner_on_skipped(self, result):
        self._record(result, 'skipped')
