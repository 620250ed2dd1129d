// The world of world.mjs on the program's own command side: the test host (tests/host/
// ui_test_host.cpp) serves the page, answers its commands with the real dispatcher on a data
// folder of its own and keeps real Dovecot and SMTP sink peers for the mailboxes.
//
// Beside the members every world has (origin, token, mail.addMailbox, mail.deliver, mail.flags,
// restartProgram, close) it offers what the program's side can show for real:
//   mail.sent()          what the SMTP sink accepted: mailFrom, rcptTo, auth, kind, data
//   mail.deliverRaw(email, folder, rfc822)  exact bytes into a folder
//   savedFiles()         the files the save dialog wrote: { filename, bytes }
//   planSaveDialog([..]) the next dialogs' answers: { cancel: true }, { location }, { fail }
//   emit(name)           "mail-inbox-changed" or "mail-window-resumed" to every listening page
//   createProfile({ password, account })  a profile file as the program writes it
//   web.services()       the scripted web services: { https, http, names } (base addresses; the
//                        program reaches them from its own network, the page does not)
//   web.script([...])    their answers, first match wins: { host?, method?, path (a regular
//                        expression), status?, headers?, body? or json?, contentType?, times? }
//   web.requests(host?)  what reached them: { host, method, path, target, headers, body }
//   web.clear()          forget the recorded requests
//   radicale({ users?, calendars? })  Radicale, started on first use: { baseUrl, port,
//                        calendars: { id: url }, programBaseUrl, programCalendars: { id: url } }
//                        (program*: the addresses the program reaches through its CalDAV seams);
//                        calendars are { user, id, name?, events? } with events { file, ics }
//   radicaleEvents(user, id)  what Radicale stores of that calendar: [{ file, ics }]
//   updates.offer({ version?, notes?, file?, installer })  an offer signed with the host's release
//                        key: { envelope, file, size, sha256 }; serve it with web.script as
//                        /updates/stable.json and the installer as /updates/<file>
//   updates.installs()   the installers the program started: [{ path, bytes, ended }]
//   semantic.indexPass() one pass of the index worker's indexing (at most one queued mail per
//                        account, fetched from Dovecot and embedded by the host's FakeRidgenote)
//   semantic.requests()  what reached that FakeRidgenote: { method, target, body }
//   cloud.start({ accounts? })  the fake account server with its team and security services,
//                        started on first use; accounts { email, password } are added: { baseUrl,
//                        caFile, authenticatorCode (the code its authenticator accepts), pid }
//   cloud.profile(email) the account's stored profile: { revision, snapshot }
// startSecondDevice(world) starts another test host in that world's network, signed in to nothing,
// using its account server: a second device of the same user.
// tests/peers/README.md ("The UI test host") tells which seams of the program point where.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { openPage } from './browser.mjs';
import { hostBinary } from './csp.mjs';
import { buildMessage, headerValue } from './rfc822.mjs';

function startHost(args = []) {
  const child = spawn(hostBinary(), args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-20000);
  });
  const exited = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      try {
        resolve(JSON.parse(line));
      } catch {
        reject(new Error(`the test host said: ${line}\n${stderr}`));
      }
    });
    exited.then(({ code, signal }) => reject(new Error(`the test host ended (${code ?? signal}) before it was ready:\n${stderr}`)));
  });
  return { child, ready, exited, log: () => stderr };
}

// One command of the program called from the page: its answer, or { failure } with its sentence.
export const runCommand = (page, name, args) =>
  page.evaluate(
    async ([command, values]) => {
      try {
        return await (await import('/native.js')).invoke(command, values);
      } catch (error) {
        return { failure: error.message };
      }
    },
    [name, args],
  );

// The start gate's unlock with the app password.
export async function unlockGate(page, password) {
  await page.waitForSelector('#startup-unlock');
  await page.fill('#startup-unlock [name=masterPassword]', password);
  await page.click('#startup-unlock [type=submit]');
}

// The next start of the program: the page opened past the introduction, with `cached` in its
// local storage, and unlocked.
export async function openUnlockedPage(world, browser, password, cached = {}) {
  await world.restartProgram();
  const before = (page) =>
    page.addInitScript((items) => {
      localStorage.setItem('quillmarch-introduction-v1', '{"done":true}');
      for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
    }, cached);
  const opened = await openPage(browser, world, { host: true, before });
  await unlockGate(opened.page, password);
  await opened.page.waitForFunction(() => !document.body.classList.contains('login-required'));
  return opened;
}

export async function startHostWorld(args = []) {
  const host = startHost(args);
  const { origin, token, dataDir } = await host.ready;

  async function operation(name, body = {}) {
    const response = await fetch(`${origin}/__test/${name}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-quill-token': token },
      body: JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok) throw new Error(`test host ${name}: ${reply?.error}\n${host.log()}`);
    return reply;
  }

  return {
    origin,
    token,
    dataDir,
    mail: {
      // The servers are the peers on localhost: host names and ports of the options are not
      // used; the answer is what the user types into the account form.
      async addMailbox({ email, name = email.split('@')[0], password = 'Postfach-Passwort', smtpPort = 587 }) {
        const server = await operation('mailbox', { email, password });
        return { name, email, username: email, password, imapHost: server.imapHost, imapPort: server.imapPort, smtpHost: server.smtpHost, smtpPort };
      },
      async deliver(email, folder, message) {
        const { rfc822, internalDate } = buildMessage(message);
        const flags = [...(message.seen ? ['\\Seen'] : []), ...(message.flagged ? ['\\Flagged'] : [])];
        const { uid } = await operation('deliver', { email, folder, rfc822, internalDate, flags });
        return uid;
      },
      async flags(email, folder) {
        const stored = await operation('messages', { email, folder });
        return Object.fromEntries(
          stored
            .filter((message) => !message.flags.includes('\\Deleted'))
            .map((message) => [headerValue(message.text, 'Subject'), { seen: message.flags.includes('\\Seen'), flagged: message.flags.includes('\\Flagged') }]),
        );
      },
      sent: () => operation('sent'),
      // Raw message bytes as a server received them, for a message that comes back to the user.
      async deliverRaw(email, folder, rfc822) {
        const { uid } = await operation('deliver', { email, folder, rfc822, flags: [] });
        return uid;
      },
    },
    async savedFiles() {
      const { files } = await operation('saved');
      return files.map((file) => ({ filename: file.filename, bytes: Buffer.from(file.base64, 'base64') }));
    },
    planSaveDialog: (answers) => operation('save-dialog', { answers }),
    emit: (name) => operation('emit', { name }),
    createProfile: ({ password, account = null }) => operation('profile', { password, account }),
    restartProgram: () => operation('restart'),
    web: {
      services: () => operation('web-services'),
      script: (answers) => operation('web-script', { answers }),
      requests: (host) => operation('web-requests', host === undefined ? {} : { host }),
      clear: () => operation('web-clear'),
    },
    radicale: (request = {}) => operation('radicale', request),
    radicaleEvents: (user, id) => operation('radicale-events', { user, id }),
    cloud: {
      start: ({ accounts = [] } = {}) => operation('cloud', { accounts }),
      profile: (email) => operation('cloud-profile', { email }),
    },
    updates: {
      offer: (request) => operation('update-offer', request),
      installs: () => operation('update-installs'),
    },
    semantic: {
      indexPass: () => operation('index-pass'),
      requests: () => operation('semantic-requests'),
    },
    async close() {
      host.child.stdin.end();
      const timer = setTimeout(() => host.child.kill('SIGKILL'), 20000);
      const { code, signal } = await host.exited;
      clearTimeout(timer);
      if (code !== 0) throw new Error(`the test host ended with ${code ?? signal}:\n${host.log()}`);
    },
  };
}

export async function startSecondDevice(world) {
  const { pid, caFile } = await world.cloud.start();
  return startHostWorld(['--network-of', String(pid), '--cloud-ca', caFile]);
}
