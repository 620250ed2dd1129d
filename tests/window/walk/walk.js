// A new user's whole way through the program's real window, the same story as the page walk in
// Chromium (tests/ui/page-walk.test.mjs): first start, introduction, first mailbox, reading,
// the attachment through the save dialog, flagging, archiving, deleting, a mailbox shared through
// the cloud account and ended after the system's question, a second mailbox,
// "Alle Postfächer", new mail by the automatic check and by the server watcher, and the next
// start behind the unlock gate. Clicks and the unlock password go through the X server as a
// person's would; walk.py answers what only the outside can do (see tests/window/walk.py).
const host = window.__DESKHOST__;
const report = (name, value) => host.core.invoke('report', { name, value });
const world = (op, args = {}) => host.core.invoke('world', { op, args });

class WalkStopped extends Error {}

// What the program's inbox watchers tell the page, counted as the page hears it.
let inboxChanges = 0;
host.event.listen('mail-inbox-changed', () => {
  inboxChanges += 1;
});
// The first frame with the start screen (introduction, welcome screen or unlock gate), in ms since
// the page's navigation began; reported, never checked (the speed is the benchmark's matter).
const drawn = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
const startScreen = '.introduction-card, #start-onboarding, #startup-unlock';
const startScreenPainted = new Promise((done) => {
  if (document.querySelector(startScreen)) {
    done({ what: 'erstes Bild des Startbildschirms', ms: performance.now(), detail: 'schon da, als der Testlauf begann' });
    return;
  }
  const watch = new MutationObserver(() => {
    if (!document.querySelector(startScreen)) return;
    watch.disconnect();
    drawn().then(() => done({ what: 'erstes Bild des Startbildschirms', ms: performance.now(), detail: 'seit dem Seitenaufruf' }));
  });
  watch.observe(document.documentElement, { childList: true, subtree: true });
});
startScreenPainted.then((timing) => report('timing', timing));

// From the press on `button` to the first frame that answers it: the dialog that opens, or the
// button's busy state once its spinner shows (after 0.3 s).
function firstAnswer(find, dialog) {
  return new Promise((done) => {
    const pressed = (event) => {
      const button = find();
      if (!button?.contains(event.target)) return;
      document.removeEventListener('pointerdown', pressed, true);
      const down = event.timeStamp;
      let busySince = null;
      const look = () => {
        if (busySince === null && button.getAttribute('aria-busy') === 'true') busySince = performance.now();
        const busy = busySince !== null && performance.now() - busySince >= 300;
        if (!dialog().open && !busy) {
          requestAnimationFrame(look);
          return;
        }
        const shown = dialog().open ? 'der Dialog' : 'der Knopf arbeitet sichtbar';
        drawn().then(() => done({ what: 'erste sichtbare Antwort auf den ersten Klick', ms: performance.now() - down, detail: shown }));
      };
      requestAnimationFrame(look);
    };
    document.addEventListener('pointerdown', pressed, true);
  });
}

// The line under the list once no check is under way.
const refreshLine = /^Abruf alle 30 Sekunden · Letzter Abruf \d\d:\d\d · Hintergrundmeldungen an$/;

const visible = (element) => (element && element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden' ? element : null);
const text = (selector) => document.querySelector(selector)?.textContent ?? null;
const subjects = () => [...document.querySelectorAll('.message-row .message-subject')].map((element) => element.textContent.trim());
const folderCount = (path) => document.querySelector(`[data-folder="${path}"] .folder-count`)?.textContent ?? '';
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const frame = () => new Promise((done) => requestAnimationFrame(done));
const row = (subject) => [...document.querySelectorAll('.message-row')].find((element) => element.textContent.includes(subject));
const minutesAgo = (minutes) => new Date(Date.now() - minutes * 60000).toISOString();

// Objects compare by their members, whatever their order (answers come back with sorted keys).
const canonical = (value) =>
  JSON.stringify(value, (key, member) =>
    member && typeof member === 'object' && !Array.isArray(member) ? Object.fromEntries(Object.entries(member).sort(([a], [b]) => (a < b ? -1 : 1))) : member,
  );

async function expect(what, actual, expected) {
  const ok = expected instanceof RegExp ? expected.test(String(actual)) : canonical(actual) === canonical(expected);
  await report('check', { what, ok, actual, expected: expected instanceof RegExp ? String(expected) : expected });
}

// Polls until `probe` gives something; a timeout ends the walk with what was awaited.
async function waitFor(probe, what, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > end) {
      await report('check', { what, ok: false, actual: 'nicht innerhalb der Zeit', expected: what });
      throw new WalkStopped(what);
    }
    await sleep(100);
  }
}

// The inbox watcher also reports what the walk itself changed on the server, and the page then
// checks the folder it shows again. The walk waits for that check, so that the list is not drawn
// anew under its next click.
async function watcherReports(before, what) {
  await waitFor(() => inboxChanges > before, `der Postfachwächter meldet ${what}`, 15000);
  await waitFor(() => refreshLine.test(text('#mail-refresh-text')), `die Prüfung nach ${what} ist fertig`);
}

const waitForSubjects = (expected, timeout) =>
  waitFor(() => JSON.stringify(subjects()) === JSON.stringify(expected), `die Liste zeigt ${expected.join(', ') || 'nichts'}`, timeout);

function byText(label, selector = 'button, a') {
  return [...document.querySelectorAll(selector)].find((element) => element.textContent.trim() === label && visible(element)) ?? null;
}

// A list on its way is shown as under way; when it arrives the page keeps the rows the user sees
// in place and may scroll.
const fetching = () => {
  const line = document.getElementById('mail-refresh-status');
  return (visible(line) && text('#mail-refresh-text')?.startsWith('Mails werden abgerufen')) || document.querySelector('[data-refresh].spinning') !== null;
};

// A real mouse click in the middle of the element, through the X server; checks that the press
// reached the element (or one inside it). It waits until no list is on its way, so that the page
// does not move under the pointer.
async function click(find, what) {
  await waitFor(() => !fetching(), `kein Abruf läuft vor dem Klick auf ${what}`, 60000);
  const current = () => visible(typeof find === 'string' ? document.querySelector(find) : find());
  // Measured once it has stood still for two frames; an element drawn anew meanwhile (the folders
  // are, after every change) has no box any more, so its successor is measured instead.
  let element = null;
  let box = null;
  for (let tries = 0; !box; tries += 1) {
    element = await waitFor(current, `${what} erscheint`);
    element.scrollIntoView({ block: 'center', inline: 'center' });
    await frame();
    await frame();
    if (element.isConnected && element === current()) box = element.getBoundingClientRect();
    else if (tries === 50) await waitFor(() => false, `${what} bleibt stehen`);
  }
  let pressed = null;
  const seen = (event) => {
    pressed = event.target;
  };
  document.addEventListener('pointerdown', seen, true);
  try {
    await world('click', { x: box.left + box.width / 2, y: box.top + box.height / 2, scale: devicePixelRatio });
    await waitFor(() => pressed, `der Klick auf ${what} kommt an`, 5000);
  } finally {
    document.removeEventListener('pointerdown', seen, true);
  }
  // The list may have been drawn anew meanwhile: then the press must reach the element's successor.
  const now = typeof find === 'string' ? pressed?.closest?.(find) : find();
  if (!element.contains(pressed) && !now?.contains(pressed)) await expect(`der Klick trifft ${what}`, pressed?.outerHTML?.slice(0, 120), element.outerHTML.slice(0, 120));
}

// Typed through the X server into the focused field.
async function type(find, value, what) {
  await click(find, what);
  const field = document.querySelector(find);
  field.select?.();
  await world('type', { text: value });
  await waitFor(() => field.value === value, `${what} enthält den getippten Text`, 10000);
}

// Other fields are filled as an input method would: value, then the input and change events.
function fill(selector, value) {
  const field = document.querySelector(selector);
  field.focus();
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  field.dispatchEvent(new Event('change', { bubbles: true }));
}

// A picture is evidence only of a state the page has reached and drawn. The window lags behind
// the page (a slow frame can take seconds under load): wait for the state the picture is named
// for, let three frames pass, which the page gets only once the earlier ones are drawn, and check
// that the state still held when the picture had been taken.
async function shot(name, what, holds) {
  await waitFor(holds, what);
  for (let count = 0; count < 3; count += 1) await frame();
  await world('shot', { name, state: what });
  await expect(`${name}.png zeigt ${what}`, Boolean(holds()), true);
}

async function openFolder(path, title) {
  await click(`[data-folder="${path}"]`, `den Ordner ${path}`);
  await waitFor(() => !text('#mail-heading')?.includes('Nachrichten werden geladen') && document.title === title, `der Ordner ${path} ist offen`);
}

async function fillAccount(account) {
  const form = '#account-form';
  fill(`${form} [name=email]`, account.email);
  fill(`${form} [name=imapHost]`, account.imapHost);
  fill(`${form} [name=imapPort]`, String(account.imapPort));
  fill(`${form} [name=smtpHost]`, account.smtpHost);
  fill(`${form} [name=smtpPort]`, String(account.smtpPort));
}

async function firstStart() {
  const anna = await world('mailbox', { email: 'anna.berg@quill.test', name: 'Anna Berg', password: 'Anna-Mail-1', smtpPort: 587 });
  const work = await world('mailbox', { email: 'anna@werkstatt.test', name: 'Anna Berg', password: 'Werkstatt-2', smtpPort: 465 });
  await world('deliver', {
    email: anna.email,
    message: {
      from: { name: 'Jonas Weber', address: 'jonas@quill.test' },
      to: [{ name: 'Anna Berg', address: anna.email }],
      subject: 'Projektplan März',
      date: minutesAgo(10),
      body: 'Hallo Anna,\n\nanbei der Plan für März.\n\nJonas',
      attachments: [{ filename: 'Plan.txt', contentType: 'text/plain', text: 'Plan für März\n' }],
    },
  });
  await world('deliver', {
    email: anna.email,
    message: { from: { name: 'Stadtwerke', address: 'service@stadtwerke.test' }, subject: 'Ihr Abschlag', date: minutesAgo(60), body: 'Ihr Abschlag bleibt gleich.' },
  });
  await world('deliver', {
    email: anna.email,
    message: { from: { name: 'Mira Hoffmann', address: 'mira@quill.test' }, subject: 'Testumgebung bereit', date: minutesAgo(120), body: 'Die Testumgebung läuft.' },
  });
  await world('deliver', {
    email: work.email,
    message: { from: { name: 'Werkstatt', address: 'termine@werkstatt.test' }, subject: 'Termin bestätigt', date: minutesAgo(30), body: 'Ihr Termin ist bestätigt.' },
  });

  // First start: the introduction, then the welcome screen.
  await waitFor(() => visible(document.querySelector('#mail-content .introduction-card')), 'die Einführung');
  await shot('walk-01-introduction', 'die Einführung', () => visible(document.querySelector('#mail-content .introduction-card')));
  await click(() => byText('Weiter'), '„Weiter“');
  await click(() => byText('Weiter'), '„Weiter“');
  await click(() => byText('Zur Einrichtung'), '„Zur Einrichtung“');
  await waitFor(() => byText('Postfach direkt einrichten', '*'), 'der Willkommensbildschirm');
  await expect('der Fenstertitel beim Einrichten', document.title, 'Quillmarch – Einrichten');
  await shot('walk-02-welcome', 'den Willkommensbildschirm', () => byText('Postfach direkt einrichten', '*'));

  // The first mailbox: a wrong mail password first, then the right one.
  const answer = firstAnswer(() => byText('Einrichtungsassistent starten'), () => document.getElementById('settings-dialog'));
  await click(() => byText('Einrichtungsassistent starten'), '„Einrichtungsassistent starten“');
  await report('timing', await answer);
  const form = '#account-form';
  await waitFor(() => visible(document.querySelector(form)), 'das Kontoformular');
  await expect('die Überschrift des Formulars', text('#settings-title'), 'Dein erstes Postfach');
  fill(`${form} [name=name]`, anna.name);
  await fillAccount(anna);
  fill(`${form} [name=password]`, 'falsch');
  await type(`${form} [name=masterPassword]`, 'Mein-App-Passwort', 'das App-Passwort');
  await shot('walk-03-first-mailbox', 'das ausgefüllte Kontoformular', () => document.getElementById('settings-dialog').open && document.querySelector(`${form} [name=masterPassword]`).value === 'Mein-App-Passwort');
  await click(`${form} [type=submit]`, '„Verbindung prüfen & speichern“');
  await waitFor(() => text('#account-error'), 'die Fehlermeldung der Anmeldung', 60000);
  await expect(
    'eine falsche Anmeldung nennt ihren Grund',
    text('#account-error'),
    'IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein App-Passwort benötigt.',
  );
  await shot('walk-04-connect-failed', 'die Fehlermeldung der Anmeldung', () => text('#account-error')?.startsWith('IMAP-Anmeldung fehlgeschlagen.') && !document.querySelector(`${form} [type=submit]`).disabled);
  fill(`${form} [name=password]`, anna.password);
  await click(`${form} [type=submit]`, '„Verbindung prüfen & speichern“');

  // The inbox: newest first, the unread count beside the folder.
  await waitForSubjects(['Projektplan März', 'Ihr Abschlag', 'Testumgebung bereit'], 60000);
  await expect('die Meldung nach dem Verbinden', text('#toast'), 'Dein Mailkonto ist verbunden.');
  await expect('der Fenstertitel im Posteingang', document.title, 'Quillmarch – Posteingang');
  await expect('das verbundene Postfach', text('#connection-label'), anna.email);
  await expect('die Initialen', text('#profile'), 'AB');
  await waitFor(() => folderCount('INBOX') === '3', 'drei ungelesene im Posteingang');
  // The inbox watcher tells the page once it is connected, and the page checks again. A check may
  // be under way: the line names it until it is done.
  await watcherReports(0, 'sich nach dem Verbinden');
  const refreshLine = /^Abruf alle 30 Sekunden · Letzter Abruf \d\d:\d\d · Hintergrundmeldungen an$/;
  await waitFor(() => refreshLine.test(text('#mail-refresh-text')), 'die Abrufzeile nach dem Abruf');
  await shot('walk-05-inbox', 'den Posteingang', () => JSON.stringify(subjects()) === JSON.stringify(['Projektplan März', 'Ihr Abschlag', 'Testumgebung bereit']) && refreshLine.test(text('#mail-refresh-text')));

  // Reading marks the message read on the server; the attachment goes through the save dialog.
  let before = inboxChanges;
  await click(() => row('Projektplan März')?.querySelector('.message-link'), '„Projektplan März“');
  await waitFor(() => text('.reader-title') === 'Projektplan März', 'die Leseansicht');
  await expect('der Text der Nachricht', text('.message-body'), /anbei der Plan für März/);
  await expect('der Anhang', text('.attachment-area')?.replace(/\s+/g, ' ').trim(), 'Plan.txt1 KB');
  await waitFor(() => folderCount('INBOX') === '2', 'noch zwei ungelesene');
  await watcherReports(before, 'das Lesen');
  const read = await world('flags', { email: anna.email, folder: 'INBOX' });
  await expect('gelesen auf dem Server', read['Projektplan März'], { seen: true, flagged: false });
  await shot('walk-06-reader', 'die gelesene Nachricht', () => text('.reader-title') === 'Projektplan März' && folderCount('INBOX') === '2');
  await click('[data-attachment="0"]', 'den Anhang');
  const saved = await world('saveDialog', { name: 'Plan.txt', shot: 'walk-07-save-dialog' });
  await expect('der Speicherdialog schlägt den Namen vor', saved.proposed, 'Plan.txt');
  await expect('die gespeicherte Datei', saved.text, 'Plan für März\n');
  await waitFor(() => text('#toast') === 'Anhang gespeichert.', '„Anhang gespeichert.“');
  await click('[data-reader-back]', '„Zurück“');
  await waitFor(() => visible(document.querySelector('.message-list')), 'die Liste');
  await expect('zwei ungelesene Zeilen', document.querySelectorAll('.message-row.unread').length, 2);

  // A star and an archived message from the reader.
  before = inboxChanges;
  await click(() => row('Ihr Abschlag')?.querySelector('[data-star]'), 'den Stern');
  await waitFor(() => row('Ihr Abschlag')?.querySelector('.star-button.starred') && !document.querySelector('[data-star]:disabled'), 'der Stern ist gesetzt');
  await watcherReports(before, 'den Stern');
  const starred = await world('flags', { email: anna.email, folder: 'INBOX' });
  await expect('markiert auf dem Server', starred['Ihr Abschlag'], { seen: false, flagged: true });
  before = inboxChanges;
  await click(() => row('Testumgebung bereit')?.querySelector('.message-link'), '„Testumgebung bereit“');
  await waitFor(() => text('.reader-title') === 'Testumgebung bereit', 'die Leseansicht');
  await watcherReports(before, 'das Lesen');
  before = inboxChanges;
  await click('.reader-actions [data-action="archive"]', '„Archivieren“');
  await waitForSubjects(['Projektplan März', 'Ihr Abschlag']);
  await watcherReports(before, 'das Archivieren');
  await expect('die Meldung nach dem Archivieren', text('#toast'), 'Nachricht archiviert.');
  await openFolder('Archive', 'Quillmarch – Archiv');
  await waitForSubjects(['Testumgebung bereit']);
  await shot('walk-08-archive', 'das Archiv', () => document.title === 'Quillmarch – Archiv' && JSON.stringify(subjects()) === JSON.stringify(['Testumgebung bereit']));

  // Deleting a selection moves it to the trash.
  await openFolder('INBOX', 'Quillmarch – Posteingang');
  await waitForSubjects(['Projektplan März', 'Ihr Abschlag']);
  await click(() => row('Ihr Abschlag')?.querySelector('[data-select]'), 'das Auswahlfeld');
  await waitFor(() => text('.selected-count') === '1 ausgewählt', '„1 ausgewählt“');
  await shot('walk-09-selection', 'die Auswahl', () => text('.selected-count') === '1 ausgewählt');
  before = inboxChanges;
  await click('.selection-actions [data-action="trash"]', '„Löschen“');
  await waitForSubjects(['Projektplan März']);
  await watcherReports(before, 'das Löschen');
  await expect('die Meldung nach dem Löschen', text('#toast'), 'In den Papierkorb verschoben.');
  await openFolder('Trash', 'Quillmarch – Papierkorb');
  await waitForSubjects(['Ihr Abschlag']);

  await sharedMailbox();

  // A second mailbox; the open profile needs no app password for it.
  await click('#add-mailbox', '„Postfach hinzufügen“');
  await waitFor(() => visible(document.querySelector(form)), 'das Kontoformular');
  await expect('kein App-Passwort für das zweite Postfach', document.querySelectorAll(`${form} [name=masterPassword]`).length, 0);
  await expect('der Name ist vorbelegt', document.querySelector(`${form} [name=name]`).value, 'Anna Berg');
  await fillAccount(work);
  fill(`${form} [name=password]`, work.password);
  await shot('walk-10-second-mailbox', 'das Formular des zweiten Postfachs', () => document.getElementById('settings-dialog').open && document.querySelector(`${form} [name=email]`)?.value === work.email);
  before = inboxChanges;
  await click(`${form} [type=submit]`, '„Verbindung prüfen & speichern“');
  await waitForSubjects(['Termin bestätigt'], 60000);
  await watcherReports(before, 'das zweite Postfach');
  await expect('das zweite Postfach ist gewählt', text('#connection-label'), work.email);
  const options = [...document.querySelectorAll('#account-switch option')].map((option) => [option.textContent, option.selected]);
  await expect('die Postfachwahl', [options[0], ...options.slice(1).sort()], [['Alle Postfächer', false], [anna.email, false], [work.email, true]]);

  // All mailboxes in one list, each row with its mailbox.
  fill('#account-switch', 'all');
  await waitForSubjects(['Projektplan März', 'Termin bestätigt'], 60000);
  await expect('der Fenstertitel aller Postfächer', document.title, 'Quillmarch – Gemeinsamer Posteingang');
  await expect('die Zeile über der Liste', text('#connection-label'), 'Alle verbundenen Postfächer');
  await expect('jede Zeile mit ihrem Postfach', [...document.querySelectorAll('.mailbox-origin')].map((element) => element.textContent), [anna.email, work.email]);
  await waitFor(() => folderCount('INBOX') === '1', 'eine ungelesene in allen Postfächern');
  await shot('walk-11-all-mailboxes', 'alle Postfächer', () => document.title === 'Quillmarch – Gemeinsamer Posteingang' && folderCount('INBOX') === '1');

  // New mail: the inbox watcher's event or the automatic check, whichever comes first, brings it in.
  await world('deliver', {
    email: anna.email,
    message: { from: { name: 'Clara Sommer', address: 'clara@quill.test' }, subject: 'Kuchen am Sonntag', date: new Date().toISOString(), body: 'Bringst du den Kuchen mit?' },
  });
  await waitForSubjects(['Kuchen am Sonntag', 'Projektplan März', 'Termin bestätigt'], 45000);
  await waitFor(() => folderCount('INBOX') === '2', 'zwei ungelesene in allen Postfächern');
  await shot('walk-12-new-mail', 'die neue Mail', () => subjects()[0] === 'Kuchen am Sonntag' && folderCount('INBOX') === '2');
  // The inbox watcher sees the delivered message on the server and tells the page, which checks
  // at once instead of waiting for the automatic check.
  const heard = inboxChanges;
  await world('deliver', {
    email: work.email,
    message: { from: { name: 'Werkstatt', address: 'termine@werkstatt.test' }, subject: 'Rechnung', date: new Date().toISOString(), body: 'Ihre Rechnung.' },
  });
  await waitFor(() => inboxChanges > heard, 'der Postfachwächter meldet die neue Nachricht', 15000);
  await waitForSubjects(['Rechnung', 'Kuchen am Sonntag', 'Projektplan März', 'Termin bestätigt'], 15000);
  // Let the saved view reach the profile before the program ends.
  await sleep(1500);
}

const allMail = ['Rechnung', 'Kuchen am Sonntag', 'Projektplan März', 'Termin bestätigt'];

async function nextStart() {
  // Background fetch is on: the key it keeps opens the profile at the start, without a question.
  await waitForSubjects(allMail, 60000);
  await expect('kein Entsperren nötig', visible(document.querySelector('#startup-unlock')), null);
  await expect('die Ansicht ist, wo sie war', text('#connection-label'), 'Alle verbundenen Postfächer');
  await shot('walk-13-opened-by-background-key', 'alle Mails ohne Entsperren', () => JSON.stringify(subjects()) === JSON.stringify(allMail) && !visible(document.querySelector('#startup-unlock')));
  // Background fetch off, as the settings will save it; the next start then asks.
  const request = (operation, payload) => host.core.invoke('app_request', { operation, payload });
  const preferences = await request('preferences_load', {});
  await request('preferences_save', { preferences: { ...preferences, backgroundEnabled: false } });
}

async function lockedStart() {
  // Locked, a wrong app password, then the right one; the view is where it was.
  await waitFor(() => visible(document.querySelector('#startup-unlock')), 'die Entsperrmaske', 30000);
  await expect('der Fenstertitel beim Entsperren', document.title, 'Quillmarch – Entsperren');
  await expect('die Begrüßung', text('#mail-heading'), /Willkommen zurück\./);
  const field = '#startup-unlock [name=masterPassword]';
  await type(field, 'nicht-richtig', 'das App-Passwort');
  await click('#startup-unlock [type=submit]', '„Entsperren“');
  await waitFor(() => text('#startup-unlock-error'), 'die Fehlermeldung beim Entsperren', 30000);
  await expect('ein falsches App-Passwort', text('#startup-unlock-error'), 'Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.');
  await shot('walk-14-locked', 'das abgelehnte App-Passwort', () => text('#startup-unlock-error') === 'Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.');
  await type(field, 'Mein-App-Passwort', 'das App-Passwort');
  await click('#startup-unlock [type=submit]', '„Entsperren“');
  await waitForSubjects(allMail, 60000);
  await expect('die Ansicht ist, wo sie war', text('#connection-label'), 'Alle verbundenen Postfächer');
  await shot('walk-15-unlocked', 'die entsperrten Postfächer', () => JSON.stringify(subjects()) === JSON.stringify(allMail) && text('#connection-label') === 'Alle verbundenen Postfächer');
  await narrowWindow();
}

// Every word of the heading on one line.
function headingWhole() {
  const heading = document.querySelector('#mail-heading h1')?.firstChild;
  if (!heading) return false;
  return [...heading.textContent.matchAll(/\S+/g)].every((match) => {
    const range = document.createRange();
    range.setStart(heading, match.index);
    range.setEnd(heading, match.index + match[0].length);
    return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size === 1;
  });
}

function firstLineOnScreen() {
  const body = document.querySelector('.reader-card .message-body');
  if (!body) return false;
  const range = document.createRange();
  range.selectNodeContents(body);
  const first = range.getClientRects()[0];
  return Boolean(first) && first.bottom <= innerHeight;
}

function sendInReach() {
  const dialog = document.getElementById('composer');
  const send = dialog.open ? dialog.querySelector('[type=submit]') : null;
  if (!send) return false;
  const box = send.getBoundingClientRect();
  const frame = dialog.getBoundingClientRect();
  return box.top >= frame.top && box.bottom <= Math.min(frame.bottom, innerHeight);
}

// The smallest window: the folders go into a drawer, the reader and the composer fit the screen.
async function narrowWindow() {
  await world('resize', { width: 360, height: 600 });
  await waitFor(() => innerWidth === 360, 'das Fenster ist 360 Pixel breit', 10000);
  await shot('walk-16-unlocked-360x600', 'die Liste in 360 Pixeln', () => innerWidth === 360 && subjects().length === allMail.length && headingWhole());
  await expect('die Überschrift bricht zwischen Wörtern', headingWhole(), true);

  const drawer = document.getElementById('sidebar');
  await click('#menu-toggle', 'die Taste der Ordner');
  const drawn = () => drawer.classList.contains('open') && getComputedStyle(drawer).transform === 'none';
  await shot('walk-17-drawer-360x600', 'die Ordnerleiste', drawn);
  await expect('„Neue Nachricht“ in voller Höhe', Math.round(document.getElementById('compose').getBoundingClientRect().height), 51);
  // The backdrop beside the drawer closes it (the window's scroll bar lies at the very edge).
  const beside = (drawer.getBoundingClientRect().right + document.documentElement.clientWidth) / 2;
  await world('click', { x: beside, y: innerHeight / 2, scale: devicePixelRatio });
  await waitFor(() => !drawer.classList.contains('open'), 'die Ordnerleiste schließt sich');

  await click(() => row('Projektplan März')?.querySelector('.message-link'), '„Projektplan März“');
  await shot('walk-18-reader-360x600', 'den Anfang des Mailtexts', () => text('.reader-title') === 'Projektplan März' && firstLineOnScreen());
  await expect('der Mailtext beginnt auf dem ersten Bildschirm', firstLineOnScreen(), true);

  await click('.reader-actions [data-action="reply"]', '„Antworten“');
  await shot('walk-19-composer-360x600', 'das Antwortfenster mit „Senden“', () => sendInReach() && document.activeElement?.name === 'body');
  await expect('„Senden“ ist ohne Blättern erreichbar', sendInReach(), true);
  await click('#composer [data-compose-close]', '„Entwurf schließen“');
  await waitFor(() => !document.getElementById('composer').open, 'das Antwortfenster schließt sich');
}

// A click that opens the page's native question (window.confirm), answered by walk.py: "yes"
// with Return, "no" with Escape. The page waits in the question until then.
async function clickConfirm(find, what, answer, picture) {
  const element = await waitFor(() => visible(find()), `${what} erscheint`);
  element.scrollIntoView({ block: 'center', inline: 'center' });
  await frame();
  await frame();
  const box = element.getBoundingClientRect();
  const asked = await world('clickConfirm', { x: box.left + box.width / 2, y: box.top + box.height / 2, scale: devicePixelRatio, answer, shot: picture });
  await expect(`${what} fragt im Systemdialog nach`, asked, true);
}

// A mailbox shared through the cloud account: removing a member asks nothing, ending the share
// asks in the system's dialog and happens only after "Ja".
async function sharedMailbox() {
  const owner = { email: 'anna@konto.test', password: 'Annas-Kontopasswort-1' };
  const member = { email: 'ben@konto.test', password: 'Bens-Kontopasswort-1' };
  const { baseUrl } = await world('cloud', { accounts: [owner, member] });
  const team = (payload) => host.core.invoke('cloud_team', { payload });
  // Signed in by the command: the form's sign-in reloads the page, which would start the walk anew.
  await host.core.invoke('cloud_login', { url: baseUrl, email: owner.email, password: owner.password, register: false, otp: '' });
  const { accounts } = await host.core.invoke('account_list');
  const own = accounts.find((account) => account.email === 'anna.berg@quill.test');
  const { id } = await team({ operation: 'create', accountId: own.id, name: 'Büro' });
  await team({ operation: 'grant', id, email: member.email, role: 'read' });

  await click('#cloud-account', '„Quillmarch-Konto & Sync“');
  await click(() => byText('Gemeinsame Postfächer'), '„Gemeinsame Postfächer“');
  const dialog = () => document.querySelector('dialog.security-dialog[open]');
  await waitFor(() => dialog()?.querySelector('.team-entry'), 'die Freigabe „Büro“ im Dialog');
  await click(() => byText('Mitglieder verwalten'), '„Mitglieder verwalten“');
  await waitFor(() => dialog()?.querySelector('.team-member'), 'das Mitglied');
  const windows = await world('dialogs');
  await click(() => dialog()?.querySelector('.team-member button'), '„Entfernen“');
  await waitFor(() => dialog()?.querySelector('.team-entry') && !dialog().querySelector('.team-members'), 'die Freigabe ohne Mitgliederliste');
  await expect('das Mitglied ist entfernt', (await team({ operation: 'members', id })).members, []);
  await expect('beim Entfernen öffnet sich kein Systemdialog', await world('dialogs'), windows);

  await clickConfirm(() => byText('Freigabe beenden'), '„Freigabe beenden“', 'no', 'walk-20-end-share-question');
  await sleep(500);
  await expect('nach „Nein“ bleibt die Freigabe', (await team({ operation: 'list' })).map((entry) => entry.name), ['Büro']);
  await clickConfirm(() => byText('Freigabe beenden'), '„Freigabe beenden“', 'yes', 'walk-21-end-share-question');
  await waitFor(() => dialog()?.textContent.includes('Noch keine gemeinsamen Postfächer.'), 'keine Freigabe mehr im Dialog');
  await expect('nach „Ja“ ist die Freigabe beendet', await team({ operation: 'list' }), []);
  await click(() => byText('Schließen'), '„Schließen“');
  await waitFor(() => !dialog(), 'der Dialog schließt sich');
  // The rest of the walk runs without the cloud account.
  await host.core.invoke('cloud_logout');
}

const phases = { 'first start': firstStart, 'next start': nextStart, 'locked start': lockedStart };
const phase = await world('phase');
try {
  await phases[phase]();
  await world('done', { phase });
} catch (failure) {
  await world('shot', { name: `walk-stopped-${phase.replace(' ', '-')}`, state: 'where the walk stopped' }).catch(() => {});
  await world('done', { phase, failed: failure instanceof WalkStopped ? failure.message : String(failure?.stack ?? failure) });
}
