#!/usr/bin/env node
// The bridge's program: `node src/main.js link|run|status|logout`, started by
// `kelvo bridge ...` (which takes the home's lock first, and passes status
// KELVO_BRIDGE_RUNNING_PID and KELVO_BRIDGE_HEALTH, the lines on the channel's
// health it prints last). Exit status: 0 done, 1 failed or cancelled, 2 bad
// input.
import { parseArgs } from 'node:util';

import * as commands from './commands.js';
import { Logger } from './log.js';
import { digitsOf, readSettings, SettingsError } from './settings.js';
import { mediaDownloader, socketFactory } from './whatsapp.js';

const USAGE = {
  link: 'kelvo bridge link [--pair-code +NUMBER]\n  Links a WhatsApp number to this home: shows a QR code to scan with that phone\n  (or, with --pair-code, an 8-character code to type on it) and saves the session.',
  run: 'kelvo bridge run\n  Connects with the saved session, serves Kelvo on $KELVO_HOME/run/bridge.sock and\n  127.0.0.1:45051, and posts the owner\'s messages to kelvo serve over its socket.\n  `kelvo serve` starts it by itself when linked.',
  status: 'kelvo bridge status\n  Says whether a number is linked, which one, since when, and whether a bridge runs;\n  then when a message last arrived and a reply was last delivered, and what failed in the last 24 h.',
  logout: 'kelvo bridge logout\n  Unlinks the device from WhatsApp and removes the saved session.',
};

async function main(argv) {
  const [command, ...rest] = argv;
  if (!Object.hasOwn(USAGE, command ?? '')) {
    process.stderr.write(`kelvo bridge: ${command ? `unknown command '${command}'` : 'a command is required'}\n${Object.values(USAGE).join('\n')}\n`);
    return 2;
  }
  let parsed;
  try {
    parsed = parseArgs({
      args: rest,
      options: { help: { type: 'boolean', short: 'h' }, ...(command === 'link' ? { 'pair-code': { type: 'string' } } : {}) },
      strict: true,
    });
  } catch (error) {
    process.stderr.write(`kelvo bridge ${command}: ${error.message}\n${USAGE[command]}\n`);
    return 2;
  }
  if (parsed.values.help) {
    process.stdout.write(`${USAGE[command]}\n`);
    return 0;
  }
  let settings;
  try {
    settings = readSettings();
  } catch (error) {
    if (!(error instanceof SettingsError)) throw error;
    process.stderr.write(`kelvo bridge ${command}: ${error.message}\n`);
    return 2;
  }
  const logger = new Logger({ level: settings.LOG_LEVEL });
  const out = (line) => process.stdout.write(`${line}\n`);
  const makeSocket = socketFactory(logger);
  switch (command) {
    case 'link': {
      const pairCode = parsed.values['pair-code'];
      const pairNumber = pairCode === undefined ? undefined : digitsOf(pairCode);
      if (pairNumber !== undefined && (pairNumber.length < 7 || pairNumber.length > 15)) {
        process.stderr.write('kelvo bridge link: --pair-code needs the full number of the phone to link, with its country code (e.g. +44 7700 900123)\n');
        return 2;
      }
      return commands.link({ settings, logger, makeSocket, pairNumber, out });
    }
    case 'run':
      return commands.run({ settings, logger, makeSocket, download: mediaDownloader(logger) });
    case 'status':
      return commands.status({
        settings,
        runningPid: Number(process.env.KELVO_BRIDGE_RUNNING_PID) || undefined,
        health: (process.env.KELVO_BRIDGE_HEALTH ?? '').split('\n').filter((line) => line !== ''),
        out,
      });
    default:
      return commands.logout({ settings, logger, makeSocket, out });
  }
}

main(process.argv.slice(2)).then(
  (code) => process.exit(code),
  (error) => {
    process.stderr.write(`kelvo bridge: unexpected failure: ${String(error?.message ?? error).slice(0, 200)}\n`);
    process.exit(1);
  },
);
