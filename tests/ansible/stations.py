"""Test stations for Ansible: each a network namespace of the test's own,
joined to the controller's namespace by a veth pair, with a local update
server on its loopback, an sshd that the controller logs in to with keys
made here, and its own simulated Ethernet modules on a bench network of
their own (a second namespace behind a second veth pair), so that each
station reaches only its own modules, each by one address.

The whole lab lives inside a private mount and network namespace (the
caller re-runs itself there with enter_private_namespaces), so the only
things it makes outside are files under its work directory; nothing it
starts can reach another network."""

import os
import re
import signal
import subprocess
import sys
import time

INSIDE_ENV = 'UPDATER_ANSIBLE_LAB'

# The requests that change a module: its loader's.
LOADER_STEPS = ('init', 'prepare', 'data', 'sum', 'write', 'load', 'reboot', 'uei-data')


def enter_private_namespaces():
    """Re-runs this program in a mount and network namespace of its own;
    returns only when already inside. Needs root: sshd drops privileges to
    its own user, which a user namespace of one mapped id cannot give it."""
    if os.environ.get(INSIDE_ENV):
        return
    env = dict(os.environ)
    env[INSIDE_ENV] = '1'
    argv = ['/usr/bin/unshare', '--mount', '--net', '--propagation', 'private', sys.executable] + sys.argv
    sys.exit(subprocess.run(argv, env=env, check=False).returncode)


def sh(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=30, **kwargs)


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise RuntimeError('gave up waiting (%.0f s) for %s' % (seconds, what))


def first_line(path, prefix, seconds=10):
    """The rest of the first line of the file that starts with prefix, once it is there."""
    found = []

    def look():
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(prefix):
                        found.append(line[len(prefix):].strip())
                        return True
        except FileNotFoundError:
            pass
        return False

    wait_until(look, seconds, '"%s" in %s' % (prefix, path))
    return found[0]


class Module:
    """One simulated Ethernet module of a station, with its trace."""

    def __init__(self, station, serial, address, version, build, faults=()):
        self.station = station
        self.serial = serial
        self.address = address
        self.version = version
        self.build = build
        self.faults = list(faults)
        self.process = None
        self.generation = 0
        self.trace = None

    def start(self):
        self.generation += 1
        self.trace = os.path.join(self.station.work, 'sim.%s.%d' % (self.serial, self.generation))
        args = [self.station.lab.bin('sim/tessaroid-sim'), 'module', '--serial', self.serial, '--model', '13',
                '--version', self.version, '--build', str(self.build), '--heartbeat', '0',
                '--tcp', self.address + ':0', '--announce=' + self.address, '--trace']
        for fault in self.faults:
            args += ['--fault', fault]
        with open(self.trace, 'w') as out:
            self.process = self.station.bench.spawn(args, out)
        first_line(self.trace, 'tcp ')
        self.since = 0

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)

    def restart(self, faults=()):
        self.stop()
        self.faults = list(faults)
        self.start()

    def mark(self):
        """From here on, requests() and connected() look only at what comes next."""
        self.since = os.path.getsize(self.trace)

    def _trace_since_mark(self):
        with open(self.trace, 'rb') as f:
            f.seek(self.since)
            return f.read().decode('utf-8', 'replace')

    def requests(self):
        """The kinds of request the module received since the mark, in order."""
        return [m.group(1) for m in re.finditer(r' <- [0-9A-F |]+?\s{3}(\S+)\s*$', self._trace_since_mark(), re.M)]

    def connected(self):
        return '** host connected' in self._trace_since_mark()

    def loader_requests(self):
        return [r for r in self.requests() if r in LOADER_STEPS]


class Namespace:
    """A network namespace held by a sleeping process, and programs run in it."""

    def __init__(self, what):
        self.what = what
        self.processes = []
        # The namespace lives as long as this process; it does nothing else.
        self.holder = subprocess.Popen(['/usr/bin/unshare', '--net', '/bin/sleep', '3600'])
        self.path = '/proc/%d/ns/net' % self.holder.pid
        wait_until(lambda: os.readlink(self.path) != os.readlink('/proc/self/ns/net'), 5, 'the namespace of ' + what)
        self.run('ip', 'link', 'set', 'lo', 'up')

    def run(self, *args):
        return sh('/usr/bin/nsenter', '--net=' + self.path, *args)

    def run_status(self, *args):
        """A program run here, whatever its exit status."""
        return subprocess.run(['/usr/bin/nsenter', '--net=' + self.path] + list(args), check=False,
                              capture_output=True, text=True, timeout=120)

    def spawn(self, args, out):
        process = subprocess.Popen(['/usr/bin/nsenter', '--net=' + self.path] + args, stdout=out,
                                   stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def link_up(self, device, address, wait=True):
        """Gives the device its address and sets it up; with wait, until its carrier is
        there, which a veth has once both its ends are up."""
        self.run('ip', 'addr', 'add', address + '/24', 'dev', device)
        self.run('ip', 'link', 'set', device, 'up')
        if wait:
            wait_until(lambda: 'LOWER_UP' in self.run('ip', '-o', 'link', 'show', device).stdout, 5,
                       '%s of %s' % (device, self.what))

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.holder.kill()
        self.holder.wait()


class Station:
    """A station's namespace, joined to the controller's by a veth pair (eth0),
    with its update server and sshd; its modules sit on a network of their own
    behind a second veth pair (dev0), as devices on a bench."""

    def __init__(self, lab, index):
        self.lab = lab
        self.index = index
        self.name = 'station-%d' % index
        self.near = '10.33.%d.1' % index
        self.address = '10.33.%d.2' % index
        self.work = os.path.join(lab.work, self.name)
        self.store = os.path.join(self.work, 'store')
        os.makedirs(os.path.join(self.work, 'server'))
        os.makedirs(self.store)
        self.modules = []
        self.ns = Namespace(self.name)
        self.bench = Namespace('the modules of ' + self.name)
        try:
            veth = 'st%d' % index
            sh('ip', 'link', 'add', veth, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', str(self.ns.holder.pid))
            sh('ip', 'addr', 'add', self.near + '/24', 'dev', veth)
            sh('ip', 'link', 'set', veth, 'up')
            self.ns.link_up('eth0', self.address)
            self.ns.run('ip', 'link', 'add', 'dev0', 'type', 'veth', 'peer', 'name', 'eth0', 'netns',
                        str(self.bench.holder.pid))
            self.bench.link_up('eth0', '10.34.%d.2' % index, wait=False)
            self.ns.link_up('dev0', '10.34.%d.1' % index)
        except Exception:
            self.stop()
            raise

    def inside(self, *args):
        return self.ns.run(*args)

    def inside_status(self, *args):
        return self.ns.run_status(*args)

    def spawn(self, args, out):
        return self.ns.spawn(args, out)

    def add_module(self, serial, version, build, faults=()):
        address = '10.34.%d.%d' % (self.index, 11 + len(self.modules))
        self.bench.run('ip', 'addr', 'add', address + '/24', 'dev', 'eth0')
        module = Module(self, serial, address, version, build, faults)
        module.start()
        self.modules.append(module)
        return module

    def serve_builds(self, builds, more_serials=()):
        """The station's update server, on its loopback, with (version, build) for every
        module and for the devices of more_serials."""
        root = os.path.join(self.work, 'server')
        for serial in [m.serial for m in self.modules] + list(more_serials):
            os.makedirs(os.path.join(root, serial), exist_ok=True)
            for version, build in builds:
                sh(self.lab.bin('sim/bird-writer'), '-o', os.path.join(root, serial, '%d.bird' % build),
                   '--build', str(build), '--version', version, '--serial', serial, '--model', 'TS-Switch2')
        log = os.path.join(self.work, 'server.log')
        with open(log, 'w') as out:
            self.spawn([self.lab.bin('sim/update-server'), '--root', root, '--port', '0'], out)
        self.server_url = first_line(log, 'Listening on ')

    def start_sshd(self):
        config = os.path.join(self.work, 'sshd_config')
        with open(config, 'w') as f:
            f.write('\n'.join([
                'ListenAddress %s:22' % self.address,
                'HostKey ' + self.lab.host_key,
                'AuthorizedKeysFile ' + self.lab.client_key + '.pub',
                # The key files lie under /tmp, which others may write to.
                'StrictModes no',
                'UsePAM no',
                'PasswordAuthentication no',
                'KbdInteractiveAuthentication no',
                'PermitRootLogin prohibit-password',
                'PidFile ' + os.path.join(self.work, 'sshd.pid'),
                'Subsystem sftp internal-sftp',
                '',
            ]))
        log = os.path.join(self.work, 'sshd.log')
        # -D: stays in the foreground, a child of this lab, stopped with it.
        with open(log, 'w') as out:
            self.spawn(['/usr/sbin/sshd', '-D', '-e', '-f', config], out)
        first_line(log, 'Server listening on ')

    def history(self):
        path = os.path.join(self.store, 'updater', 'history.jsonl')
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line for line in f.read().splitlines() if line.strip()]

    def stored_files(self):
        """The files of the station's store, each with its size."""
        found = []
        for where, dummy, files in os.walk(self.store):
            found += [(os.path.join(where, f), os.path.getsize(os.path.join(where, f))) for f in files]
        return sorted(found)

    def stop(self):
        for module in self.modules:
            module.stop()
        self.bench.stop()
        self.ns.stop()


class Lab:
    """The controller's side: keys, known hosts and the stations."""

    def __init__(self, work, build_dir, ssh=True):
        self.work = work
        self.build_dir = build_dir
        self.stations = []
        # The tool run here locks its devices in the lab, not in the system's
        # /run/lock (over ssh, a station's /run is the lab's own tmpfs).
        if not os.environ.get('TESSAROID_LOCK_DIR'):
            os.environ['TESSAROID_LOCK_DIR'] = os.path.join(work, 'locks')
            os.mkdir(os.environ['TESSAROID_LOCK_DIR'])
        sh('ip', 'link', 'set', 'lo', 'up')
        if not ssh:
            return
        # sshd's privilege separation directory, in this mount namespace only;
        # the tool's device locks go to /run/lock, which the new /run needs again.
        sh('mount', '-t', 'tmpfs', 'tmpfs', '/run')
        os.mkdir('/run/sshd', 0o755)
        os.mkdir('/run/lock')
        os.chmod('/run/lock', 0o1777)
        self.host_key = os.path.join(work, 'host_key')
        self.client_key = os.path.join(work, 'client_key')
        for key in (self.host_key, self.client_key):
            sh('ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-C', 'updater-ansible-test', '-f', key)
        self.known_hosts = os.path.join(work, 'known_hosts')

    def bin(self, name):
        return os.path.join(self.build_dir, name)

    def add_station(self):
        station = Station(self, len(self.stations) + 1)
        self.stations.append(station)
        if hasattr(self, 'host_key'):
            with open(self.host_key + '.pub') as f:
                key = ' '.join(f.read().split()[:2])
            with open(self.known_hosts, 'a') as f:
                f.write('%s %s\n' % (station.address, key))
        return station

    def stop(self):
        for station in self.stations:
            station.stop()
