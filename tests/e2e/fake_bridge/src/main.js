// A stand-in for the bridge's Node program in the kelvo binary's tests. It
// logs its command, arguments and environment (the running bridge's PID,
// where the service listens) in Kelvo's log-line format,
// counts its starts in $KELVO_HOME/fake-starts, and for `run`:
//   FAKE_BRIDGE_DIES=N     the first N starts exit with status 3
//   FAKE_BRIDGE_STATE=S    writes status.json {"pid": its PID, "state": S} and exits 1
//   otherwise              runs until SIGTERM
// and `status` with FAKE_BRIDGE_STATUS_WAITS=1 runs until SIGTERM too. With
// FAKE_BRIDGE_LONG_LINE=1 it also writes a line of 20000 bytes.
import fs from 'node:fs';
import path from 'node:path';

const home = process.env.KELVO_HOME;
const command = process.argv[2];
const log = (level, message) => process.stderr.write(`2026-01-01 00:00:00.000 | ${level.padEnd(8)} | ${message}\n`);
const startsFile = path.join(home, 'fake-starts');
const starts = (fs.existsSync(startsFile) ? Number(fs.readFileSync(startsFile, 'utf8')) : 0) + 1;
fs.writeFileSync(startsFile, String(starts));
// Before the first line: a test may stop it as soon as it sees that line.
process.on('SIGTERM', () => {
  log('INFO', 'fake bridge stopping');
  process.exit(0);
});
const env = process.env;
log('INFO', `fake bridge ${command} start ${starts} args=[${process.argv.slice(3).join(' ')}] running_pid=${env.KELVO_BRIDGE_RUNNING_PID ?? ''} pid=${process.pid} service=${env.KELVO_SERVICE_SOCKET ?? ''} server=${env.SERVER_HOST ?? ''}:${env.SERVER_PORT ?? ''}`);
process.stdout.write('a line that is not a log line\n');
if (process.env.FAKE_BRIDGE_LONG_LINE === '1') process.stdout.write(`${'x'.repeat(20000)}\nafter the long line\n`);
const waits = command === 'run' || (command === 'status' && process.env.FAKE_BRIDGE_STATUS_WAITS === '1');
if (!waits) process.exit(0);
if (command === 'run' && starts <= Number(process.env.FAKE_BRIDGE_DIES ?? 0)) {
  log('ERROR', 'fake bridge dies');
  process.exit(3);
}
if (command === 'run' && process.env.FAKE_BRIDGE_STATE) {
  fs.writeFileSync(path.join(home, 'bridge', 'status.json'), JSON.stringify({ pid: process.pid, state: process.env.FAKE_BRIDGE_STATE }));
  log('ERROR', 'fake bridge stops for good');
  process.exit(1);
}
setInterval(() => {}, 1000);
