// What a page walk stands on: a page server with the command channel, and the mail servers behind
// the commands. A walk uses only these members, so it can run against another command side:
//
//   origin, token      where the page is served and the command channel's per-run token
//                      (what `openPage(..., { host: true })` needs)
//   mail.addMailbox()  a mail account on the servers; answers what the user types into the form
//   mail.deliver()     a new message in a folder of that account
//   mail.flags()       the server's flags of the messages of a folder, by subject
//   restartProgram()   the program ends and starts again: the profile is locked once more
//   close()
//
// startFakeWorld answers the commands with the fake of fake-native.mjs over an in-memory mail world.
import { startPageServer } from './server.mjs';
import { MailWorld, connectFake } from './fake-native.mjs';

export async function startFakeWorld() {
  const server = await startPageServer();
  const world = new MailWorld();
  const native = connectFake(server, world);
  return {
    origin: server.origin,
    token: server.token,
    native,
    mail: {
      addMailbox: (options) => world.addMailbox(options),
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
    async restartProgram() {
      native.unlocked = false;
    },
    close: () => server.close(),
  };
}
