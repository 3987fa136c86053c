#!/usr/bin/env python3
"""LAN play of a whole vdnative run, driven through its control console's /lan route.

  lan_process.py route VDNATIVE CASES   program_window (no keyboard read, so no LAN poll):
                                        the status, a host request, then a join refused
  lan_process.py peer VDNATIVE CASES    program_keys with presence on 127.255.255.255 and a
                                        free port, this script as the other copy announcing
                                        "peer-lobby": heard, a flood of malformed datagrams
                                        survived, silence noticed, then a host request that
                                        fails at its capture with the run still up

Every datagram goes to the loopback broadcast address, so nothing leaves the machine. Exits
0 when the run behaved, 1 with the reason (and the run's log tail) when not, 77 (skipped)
when this build has no control console or live session yet.
"""
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

LOOPBACK_BROADCAST = '127.255.255.255'
PEER_ID = 0x5EED0000CAFE0001
PEER_TIMEOUT_S = 3.5  # a peer silent this long (guest seconds, paced: host seconds) is forgotten


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def datagram(kind, body, sender=PEER_ID, magic=b'VDLN', version=1):
    return magic + bytes([version, kind]) + struct.pack('<Q', sender) + body


def announce(name, state=2, players=1):
    n = name.encode()
    return datagram(1, bytes([state, players, len(n)]) + n)


def malformed():
    """Thousands of datagrams that must all be dropped."""
    good = announce('peer-lobby')
    out = [good[:n] for n in range(len(good))]                  # every truncation
    out += [b'XDLN' + good[4:], datagram(1, good[14:], version=2)]
    out += [datagram(0, good[14:]), datagram(4, good[14:])]     # kinds 0 and 4
    out += [good + b'\0']                                        # a trailing byte
    out += [datagram(1, bytes([2, 1, 33]) + b'n' * 33)]          # name length 33
    out += [b'\xff' * 65507]                                     # the largest datagram
    rng = random.Random(60)
    while len(out) < 3000:
        b = bytearray(good)
        b[rng.randrange(4, 14)] ^= 1 + rng.randrange(255)  # version, kind or sender...
        if b[4] == 1 and b[5] == 1:
            b += b'x'  # ...and when those still pass, a byte too many
        out.append(bytes(b))
    return out


class Run:
    def __init__(self, vdnative, installation, extra):
        self.scratch = tempfile.mkdtemp(prefix='vd-lan-')
        self.log_path = os.path.join(self.scratch, 'run.log')
        self.port = free_port(socket.SOCK_STREAM)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith('VD_') and k not in ('TARSEL_LOG_FILE', 'TARSEL_DEBUG', 'GAME_PC_DIR')}
        env.update(HOME=self.scratch, VD_LOG_DIR=os.path.join(self.scratch, 'logs'),
                   SDL_VIDEODRIVER='dummy', SDL_AUDIODRIVER='dummy')
        self.log = open(self.log_path, 'wb')
        self.process = subprocess.Popen(
            [vdnative, '--no-window', '--control=%d' % self.port] + extra + ['--run', installation],
            stdout=self.log, stderr=subprocess.STDOUT, env=env, cwd=self.scratch)

    def text(self):
        with open(self.log_path, 'rb') as f:
            return f.read().decode('utf-8', 'replace')

    def get(self, path):
        """(status, body) of one request; None while the console does not answer."""
        try:
            with urllib.request.urlopen('http://127.0.0.1:%d%s' % (self.port, path), timeout=60) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()
        except (urllib.error.URLError, ConnectionError, socket.timeout):
            return None

    def wait_for(self, what, check, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            value = check()
            if value:
                return value
            if self.process.poll() is not None:
                self.fail('the run ended (status %d) while waiting for %s' % (self.process.returncode, what))
            time.sleep(0.05)
        self.fail('no %s within %g s' % (what, seconds))

    def console(self):
        def up():
            for missing in ('control console', 'live session'):
                if 'this build has no %s' % missing in self.text():
                    self.stop()
                    print('SKIP: this build has no ' + missing)
                    sys.exit(77)
            return self.get('/lan')
        return self.wait_for('answer from the control console', up, 60)

    def fail(self, why):
        self.stop()
        tail = self.text().splitlines()[-60:]
        print('---- vdnative output ----')
        print('\n'.join(tail))
        print('FAIL: ' + why)
        sys.exit(1)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()

    def close(self):
        self.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)


def expect(run, got, status, body=None, starts=None, ends=None):
    if got is None:
        run.fail('no answer where %d was expected' % status)
    if got[0] != status:
        run.fail('status %d (%r), expected %d' % (got[0], got[1], status))
    if body is not None and got[1] != body:
        run.fail('body %r, expected %r' % (got[1], body))
    if starts is not None and not got[1].startswith(starts):
        run.fail('body %r does not begin with %r' % (got[1], starts))
    if ends is not None and not got[1].endswith(ends):
        run.fail('body %r does not end with %r' % (got[1], ends))


def route(vdnative, cases):
    run = Run(vdnative, os.path.join(cases, 'program_window'), [])
    expect(run, run.console(), 200, 'presence not started\ndirector: idle\n')
    expect(run, run.get('/lan?host=1'), 200, 'requested: this game re-forms as a LAN lobby\n')
    expect(run, run.get('/lan?join=1'), 409, starts='a lobby script is already running')
    run.close()
    print('/lan: status, a host request and a refused join')


def peer(vdnative, cases):
    udp = free_port(socket.SOCK_DGRAM)
    run = Run(vdnative, os.path.join(cases, 'program_keys'),
              ['--set', 'lan.broadcast=' + LOOPBACK_BROADCAST, '--set', 'lan.port=%d' % udp])
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    target = (LOOPBACK_BROADCAST, udp)
    announcing = [True]
    last = [0.0]

    def tick():
        if announcing[0] and time.monotonic() - last[0] >= 0.5:
            sent = time.monotonic()  # before the send: the run cannot have heard it earlier
            sender.sendto(announce('peer-lobby'), target)
            last[0] = sent

    run.console()
    run.wait_for('presence line', lambda: 'lan: presence on UDP %d as' % udp in run.text(), 60)
    heard = 'presence: not announced; 1 LAN game(s) heard; row "Join peer-lobby"'

    def status_is(prefix):
        def check():
            tick()
            got = run.get('/lan')
            return got and got[0] == 200 and got[1].startswith(prefix) and got
        return check

    # How long the peer took to be heard depends on the machine: it is only said.
    start = time.monotonic()
    run.wait_for('peer heard', status_is(heard), 60)
    took_heard = time.monotonic() - start
    bad = malformed()
    for i, d in enumerate(bad):
        try:
            sender.sendto(d, target)
        except OSError:
            pass
        if i % 200 == 0:
            tick()
    time.sleep(1.0)
    tick()
    expect(run, run.get('/lan'), 200, starts=heard)
    announcing[0] = False
    run.wait_for('peer forgotten', status_is('presence: not announced; 0 LAN game(s) heard\n'), 60)
    # Forgotten at its timeout after the last announce, never sooner (later on a busy machine).
    forgotten_after = time.monotonic() - last[0]
    if forgotten_after < PEER_TIMEOUT_S:
        run.fail('the peer was forgotten %.2f s after its last announce, before its %.1f s timeout'
                 % (forgotten_after, PEER_TIMEOUT_S))
    expect(run, run.get('/lan?host=1'), 200, 'requested: this game re-forms as a LAN lobby\n')
    failed = 'director: failed: the running campaign could not be serialized\n'
    run.wait_for('failed capture', lambda: (lambda g: g and g[1].endswith(failed))(run.get('/lan')), 60)
    if run.process.poll() is not None:
        run.fail('the run ended after the failed script')
    sender.close()
    run.close()
    print('/lan with a peer: heard (after %.1f s), %d malformed datagrams dropped, silence noticed (%.1f s after '
          'the last announce), capture failed' % (took_heard, len(bad), forgotten_after))


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ('route', 'peer'):
        print(__doc__)
        return 2
    {'route': route, 'peer': peer}[sys.argv[1]](os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
    return 0


if __name__ == '__main__':
    sys.exit(main())
