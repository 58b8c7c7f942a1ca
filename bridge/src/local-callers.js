// Who may use the bridge's TCP side (127.0.0.1:45051, for tools of other
// makes). Every web page the owner opens can reach a loopback port, so the
// request's head is checked, in this order and before a byte of its body is
// read:
//   1. the peer is on loopback                      else 403 {"detail": "Forbidden"}
//   2. one Host field, naming 127.0.0.1, localhost, [::1] or SERVER_HOST, with
//      or without a port (DNS rebinding sends the page's own name)
//                                                   else 403, WARNING
//   3. no Origin field, Sec-Fetch-Site absent or "none" (a page's cross-site
//      post carries them)                           else 403, WARNING
//   4. "Authorization: Bearer <the home's token>", compared in constant time,
//      unless LOCAL_AUTH is "off"                   else 401 {"detail": "Unauthorized"}
//                                                   with WWW-Authenticate: Bearer, WARNING
// The WARNINGs are throttled and quote the Host value cut short, never a
// token or a body. The Unix socket's callers skip these checks: its folder's
// mode decides who can connect.
import crypto from 'node:crypto';

import { REFUSALS, Throttle } from './throttle.js';

const LOOPBACK_PEERS = new Set(['127.0.0.1', '::1', '::ffff:127.0.0.1']);
const PORT = /^:\d{1,5}$/;
const BEARER = /^Bearer +(\S+) *$/i;
const QUOTED_CHARS = 60;

const FORBIDDEN = { status: 403, body: { detail: 'Forbidden' } };
const UNAUTHORIZED = { status: 401, body: { detail: 'Unauthorized' }, headers: { 'WWW-Authenticate': 'Bearer' } };

export function quoted(text) {
  const value = String(text);
  return JSON.stringify(value.length > QUOTED_CHARS ? `${value.slice(0, QUOTED_CHARS)}...` : value);
}

// The names a Host field may carry, lower case: IPv6 addresses in brackets.
export function allowedHostNames(serverHost) {
  const names = new Set(['127.0.0.1', 'localhost', '[::1]']);
  const configured = String(serverHost ?? '').trim().toLowerCase();
  if (configured) names.add(configured.includes(':') && !configured.startsWith('[') ? `[${configured}]` : configured);
  return names;
}

export function hostAllowed(value, names) {
  const end = value.startsWith('[') ? value.indexOf(']') + 1 : value.indexOf(':') < 0 ? value.length : value.indexOf(':');
  if (end <= 0) return false;
  const rest = value.slice(end);
  return (rest === '' || PORT.test(rest)) && names.has(value.slice(0, end).toLowerCase());
}

// The values of one header in the raw head, every occurrence.
function fields(req, name) {
  const values = [];
  for (let n = 0; n < req.rawHeaders.length; n += 2) {
    if (req.rawHeaders[n].toLowerCase() === name) values.push(req.rawHeaders[n + 1]);
  }
  return values;
}

function tokenMatches(presented, expected) {
  const given = Buffer.from(presented);
  const wanted = Buffer.from(expected);
  return given.length === wanted.length && crypto.timingSafeEqual(given, wanted);
}

export class LocalCallers {
  // token: the home's token, or undefined when none is required (LOCAL_AUTH "off").
  constructor({ serverHost, token, logger }) {
    this.names = allowedHostNames(serverHost);
    this.token = token;
    const throttle = (kind) => new Throttle({
      logger, ...REFUSALS,
      leftOut: (count) => `${count} more TCP request(s) ${kind} were refused and left out of the log`,
    });
    this.throttles = { host: throttle('naming another host'), page: throttle('from a web page'), token: throttle('without the token') };
  }

  // undefined when the request may go on, else the answer { status, body, headers }.
  check(req) {
    if (!LOOPBACK_PEERS.has(req.socket.remoteAddress)) return FORBIDDEN;
    const what = `${req.method} ${quoted(req.url)}`;
    const hosts = fields(req, 'host');
    if (hosts.length !== 1 || !hostAllowed(hosts[0], this.names)) {
      const said = hosts.length === 0 ? 'no Host' : hosts.length > 1 ? `${hosts.length} Host fields` : `Host ${quoted(hosts[0])}`;
      this.throttles.host.log(`Refused ${what} on the bridge's TCP port: ${said} is not this machine (a web page's DNS rebinding looks like this)`);
      return FORBIDDEN;
    }
    const origins = fields(req, 'origin');
    const fetchSites = fields(req, 'sec-fetch-site').filter((site) => site.trim().toLowerCase() !== 'none');
    if (origins.length > 0 || fetchSites.length > 0) {
      const said = origins.length > 0 ? `Origin ${quoted(origins[0])}` : `Sec-Fetch-Site ${quoted(fetchSites[0])}`;
      this.throttles.page.log(`Refused ${what} on the bridge's TCP port: it came from a web page (${said})`);
      return FORBIDDEN;
    }
    if (this.token === undefined) return undefined;
    const authorizations = fields(req, 'authorization');
    const presented = authorizations.length === 1 ? BEARER.exec(authorizations[0])?.[1] : undefined;
    if (presented === undefined || !tokenMatches(presented, this.token)) {
      const said = authorizations.length === 0 ? 'no Authorization' : 'not the home\'s token';
      this.throttles.token.log(`Refused ${what} on the bridge's TCP port: ${said} (callers send "Authorization: Bearer" with $KELVO_HOME/local.token)`);
      return UNAUTHORIZED;
    }
    return undefined;
  }
}
