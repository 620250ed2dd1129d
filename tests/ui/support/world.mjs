// What a page walk stands on: a page server with the command channel, and the mail servers behind
// the commands. A walk uses only these members, so it can run against another command side:
//
//   origin, token      where the page is served and the command channel's per-run token
//                      (what `openPage(..., { host: true })` needs)
//   mail.addMailbox()  a mail account on the servers; answers what the user types into the form
//   mail.deliver()     a new message in a folder of that account
//   mail.flags()       the server's flags of the messages of a folder, by subject
//   savedFiles()       the files saved through the program's save dialog: { filename, bytes }
//   emit(name)         a host event ("mail-inbox-changed", "mail-window-resumed") for the pages
//   restartProgram()   the program ends and starts again: the profile is locked once more
//   close()
//
// startFakeWorld answers the commands with the fake of fake-native.mjs over an in-memory mail world;
// startHostWorld (host-world.mjs) with the program's own dispatcher and real mail servers.
// startWorld picks one by QUILL_UI_WORLD ("fake", the default, or "host").
import { startPageServer } from './server.mjs';
import { MailWorld, connectFake } from './fake-native.mjs';
import { startHostWorld } from './host-world.mjs';

export async function startFakeWorld() {
  const server = await startPageServer();
  const world = new MailWorld();
  const native = connectFake(server, world);
  return {
    origin: server.origin,
    token: server.token,
    native,
    mail: {
      addMailbox: async (options) => world.addMailbox(options),
      deliver: async (email, folder, message) => world.deliver(email, folder, message),
      flags: async (email, folder) =>
        Object.fromEntries(
          world
            .mailbox(email)
            .folder(folder)
            .messages.filter((entry) => !entry.deleted)
            .map((entry) => [entry.subject, { seen: entry.seen, flagged: entry.flagged }]),
        ),
    },
    savedFiles: async () => native.savedFiles.map((file) => ({ filename: file.filename, bytes: Buffer.from(file.bytes) })),
    emit: async (name) => server.emit(name),
    async restartProgram() {
      native.unlocked = false;
    },
    close: () => server.close(),
  };
}

export { startHostWorld };

export function startWorld() {
  const kind = process.env.QUILL_UI_WORLD ?? 'fake';
  if (kind === 'host') return startHostWorld();
  if (kind === 'fake') return startFakeWorld();
  throw new Error(`QUILL_UI_WORLD must be "fake" or "host", not "${kind}"`);
}
