// Where the bridge keeps its state: $KELVO_HOME/bridge/ (0700).
//   session/          the WhatsApp credentials and keys (see auth-state.js), and
//                     linked.json: {"number", "linked_at"}, which number since when
//   session.linking/  a link under way; renamed to session/ once the phone linked
//   status.json       what the process holding the lock (a bridge, or a link under
//                     way) is doing: see statusWriter in commands.js
//   spool/            messages waiting for Kelvo (see spool.js)
//   owner.json        the owner's LID and the chat id WhatsApp last gave for
//                     them (see owner.js)
//   lock              held by the one process working on this home (`kelvo`
//                     takes it and this program, exec'd in its place, keeps it)
import path from 'node:path';

export function bridgePaths(kelvoHome) {
  const root = path.join(kelvoHome, 'bridge');
  return {
    root,
    session: path.join(root, 'session'),
    linking: path.join(root, 'session.linking'),
    linked: path.join(root, 'session', 'linked.json'),
    status: path.join(root, 'status.json'),
    spool: path.join(root, 'spool'),
    owner: path.join(root, 'owner.json'),
  };
}
