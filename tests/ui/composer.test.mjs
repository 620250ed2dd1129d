// Writing, replying and forwarding in the real page: against the demo mailbox without a bridge,
// and against a fake command channel with a host object, where every mail_request is seen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { openPage, pageSuite, screenshot } from './support/browser.mjs';
import { installComposer, openComposer } from './support/composer-harness.mjs';
import {
  attachFiles,
  attachmentNames,
  composer,
  composerError,
  fillComposer,
  removeAttachment,
  sendComposer,
  toastText,
} from './support/compose-flow.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const own = { id: 'acc-1', name: 'Lena Sommer', email: 'lena@example.org' };
const second = { id: 'acc-2', name: 'Lena Büro', email: 'buero@example.org', role: 'write', shared: false };
const readOnly = { id: 'team:lesen', name: 'Lesen', email: 'lesen@example.org', role: 'read', shared: true };

// A program side for mail_request: answers per operation, records every payload.
function mailDispatcher(handlers = {}) {
  const requests = [];
  const dispatch = async (name, args) => {
    if (name === 'account_status') return { configured: false, locked: false, account: null };
    if (name === 'cloud_touch') return {};
    if (name === 'app_request' && args.operation === 'addressbook') {
      return [
        { id: 'c1', name: 'Brigitte Adressbuch', email: 'brigitte@example.org', phone: '', notes: '' },
        { id: 'c2', name: 'Anna', email: 'anna@example.org', phone: '', notes: '' },
      ];
    }
    if (name === 'mail_request') {
      requests.push({ accountId: args.accountId, operation: args.operation, payload: args.payload });
      const handler = handlers[args.operation];
      if (handler) return handler(args.payload, args.accountId);
      if (args.operation === 'cached') return { savedAt: 0 };
      if (args.operation === 'contacts') return { contacts: [], partial: false, available: true };
    }
    throw 'Unbekannter Befehl.';
  };
  return { requests, dispatch, of: (operation) => requests.filter((request) => request.operation === operation) };
}

async function hostPage(handlers) {
  const channel = mailDispatcher(handlers);
  server.setDispatcher(channel.dispatch);
  const opened = await openPage(browser, server, { host: true });
  await opened.page.waitForSelector('#mail-content .introduction-card, #mail-content .login-card');
  return { ...opened, channel };
}

async function demoPage() {
  const opened = await openPage(browser, server);
  await opened.page.waitForSelector('.message-row');
  return opened;
}

const listOf = (page, field) =>
  page.evaluate((name) => {
    const list = document.getElementById(`recipient-options-${name}`);
    return {
      hidden: list.hidden,
      options: [...list.querySelectorAll('.recipient-option')].map((option) => [option.querySelector('strong').textContent, option.getAttribute('aria-selected')]),
      status: list.querySelector('.recipient-status')?.textContent ?? null,
      active: document.querySelector(`${'#composer'} [name=${name}]`).getAttribute('aria-activedescendant'),
    };
  }, field);

test('a new message in the demo mailbox: suggestions by keyboard, Enter never sends, the preview, the demo send', async () => {
  const { page, watch, context } = await demoPage();
  await installComposer(page, { provider: 'demo' });
  await openComposer(page, 'new');
  const dialog = await page.evaluate(() => {
    const element = document.getElementById('composer');
    return {
      open: element.open,
      title: element.querySelector('#composer-title').textContent,
      from: Boolean(element.querySelector('[name=from], #compose-account')),
      send: element.querySelector('[type=submit]').textContent,
      note: element.querySelector('.compose-footer .field-hint')?.textContent,
      focus: document.activeElement.name,
      formatting: element.querySelector('#compose-formatting').checked,
      limits: [element.querySelector('[name=subject]').maxLength, element.querySelector('[name=body]').maxLength],
      lists: [...element.querySelectorAll('.recipient-suggestions')].map((list) => [list.id, list.getAttribute('aria-label'), list.hidden]),
      combobox: ['role', 'aria-autocomplete', 'aria-controls', 'spellcheck'].map((name) => element.querySelector('[name=to]').getAttribute(name)),
    };
  });
  assert.deepEqual(dialog, {
    open: true,
    title: 'Neue Nachricht',
    from: false,
    send: 'Senden ausprobieren',
    note: 'Vorschau: Es wird keine E-Mail verschickt.',
    focus: 'to',
    formatting: true,
    limits: [998, 500000],
    lists: [
      ['recipient-options-to', 'Kontaktvorschläge für An', true],
      ['recipient-options-cc', 'Kontaktvorschläge für Cc', true],
    ],
    combobox: ['combobox', 'list', 'recipient-options-to', 'false'],
  });

  // One letter, an angle bracket: no lookup.
  await page.type(`${composer} [name=to]`, 'm');
  await page.waitForTimeout(450);
  assert.equal((await listOf(page, 'to')).hidden, true);
  await page.type(`${composer} [name=to]`, 'i');
  await page.waitForFunction(() => document.querySelectorAll('#recipient-options-to .recipient-option').length > 0);
  assert.deepEqual(await listOf(page, 'to'), {
    hidden: false,
    options: [['Mira Hoffmann', 'true']],
    status: 'Aus gesendeten und empfangenen Mails',
    active: 'recipient-options-to-0',
  });
  await page.keyboard.press('ArrowDown');
  assert.equal((await listOf(page, 'to')).active, 'recipient-options-to-0', 'one option: Down wraps to itself');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue(`${composer} [name=to]`), '"Mira Hoffmann" <mira.hoffmann@example.org>');
  await page.waitForTimeout(450);
  assert.equal((await listOf(page, 'to')).hidden, true, 'the choice starts no new lookup');

  // Enter with no list open does not send.
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.getElementById('composer').open), true);

  // A contact already in "An" is not proposed for "Cc".
  await page.type(`${composer} [name=cc]`, 'mira');
  await page.waitForFunction(() => document.querySelector('#recipient-options-cc .recipient-status')?.textContent.startsWith('Keine'));
  assert.deepEqual((await listOf(page, 'cc')).options, []);
  assert.equal((await listOf(page, 'cc')).status, 'Keine passenden Kontakte. Adresse direkt eingeben.');
  await page.keyboard.press('Escape');
  assert.equal((await listOf(page, 'cc')).hidden, true);
  assert.equal(await page.evaluate(() => document.getElementById('composer').open), true, 'Escape closed only the list');
  await page.fill(`${composer} [name=cc]`, 'x@example.org, <jo');
  await page.waitForTimeout(450);
  assert.equal((await listOf(page, 'cc')).hidden, true, 'a query holding "<" starts no lookup');

  await page.keyboard.press('Tab');
  await fillComposer(page, { subject: 'Plan', body: 'Hallo **Mira**,\n- eins\n- zwei' });
  await page.press(`${composer} [name=subject]`, 'Enter');
  assert.equal(await page.evaluate(() => document.getElementById('composer').open), true, 'Enter in the subject sends nothing');
  await page.click(`${composer} .compose-preview summary`);
  assert.equal(
    await page.innerHTML(`${composer} .compose-preview .formatted-mail`),
    '<p style="margin:0 0 1em">Hallo <strong>Mira</strong>,</p><ul><li>eins</li><li>zwei</li></ul>',
  );
  await screenshot(page, 'composer-new-1380x900');
  await page.uncheck('#compose-formatting');
  assert.equal(await page.isHidden(`${composer} .compose-preview`), true);
  assert.equal(await sendComposer(page), false);
  assert.deepEqual(await toastText(page), { text: 'Demo-Nachricht unter „Gesendet“ abgelegt.', error: false });
  const sent = await page.evaluate(async () => (await window.__compose.provider.list('Sent')).messages[0]);
  assert.deepEqual(
    [sent.to, sent.cc, sent.subject, sent.body],
    [
      [{ name: '', address: '"Mira Hoffmann" <mira.hoffmann@example.org>' }],
      [{ name: '', address: 'x@example.org' }, { name: '', address: '<jo' }],
      'Plan',
      'Hallo **Mira**,\n- eins\n- zwei',
    ],
  );
  assert.deepEqual(await page.evaluate(() => [window.__compose.folderRefreshes, window.__compose.listReloads]), [1, 1]);
  assert.deepEqual(await watch.violations(), []);
  assert.deepEqual(watch.problems, []);
  await context.close();
});

test('closing with unsaved text asks first; "Weiterschreiben" keeps it, "Verwerfen" drops it; the update waits', async () => {
  const { page, context } = await demoPage();
  await installComposer(page, { provider: 'demo' });
  await openComposer(page, 'new');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('composer').open), false, 'an untouched composer closes at once');

  await openComposer(page, 'new');
  await page.type(`${composer} [name=body]`, 'Nicht verlieren');
  const update = () => page.evaluate(() => window.dispatchEvent(new Event('before-app-update', { cancelable: true })));
  assert.equal(await update(), false, 'an update is held back while the draft is unsaved');
  await page.keyboard.press('Escape');
  const confirm = await page.evaluate(() => {
    const element = document.getElementById('confirm-dialog');
    return { open: element.open, title: element.querySelector('#confirm-title').textContent, text: element.querySelector('p').textContent };
  });
  assert.deepEqual(confirm, { open: true, title: 'Entwurf schließen?', text: 'Dein ungespeicherter Text wird verworfen.' });
  await page.click('text=Weiterschreiben');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('confirm-dialog').open, document.getElementById('composer').open]), [false, true]);
  assert.equal(await page.inputValue(`${composer} [name=body]`), 'Nicht verlieren');
  // Escape again and again (closing the question each time) never drops the draft unasked.
  for (let round = 0; round < 3; round += 1) {
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('confirm-dialog').open), true);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(await page.evaluate(() => [document.getElementById('confirm-dialog').open, document.getElementById('composer').open]), [false, true]);

  // The close button and the host's back step take the same way.
  await page.click(`${composer} [data-compose-close]`);
  assert.equal(await page.evaluate(() => document.getElementById('confirm-dialog').open), true);
  await page.click('text=Verwerfen');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('confirm-dialog').open, document.getElementById('composer').open]), [false, false]);
  assert.equal(await update(), true);

  await openComposer(page, 'new');
  await page.type(`${composer} [name=body]`, 'x');
  assert.equal(await page.evaluate(() => window.__quillmarchBack()), true);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('confirm-dialog').open, document.getElementById('composer').open]), [true, true]);
  await page.click('text=Verwerfen');

  // A composer keeps its guard when the close event of the one before arrives only after it
  // opened (close events come in a task of their own, so a composer opened in the same task as
  // the previous one closed sees it late).
  await openComposer(page, 'new');
  await page.type(`${composer} [name=body]`, 'Bleibt');
  await page.evaluate(() => document.getElementById('composer').dispatchEvent(new Event('close')));
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('confirm-dialog').open, document.getElementById('composer').open]), [true, true]);
  await page.click('text=Weiterschreiben');
  assert.equal(await page.inputValue(`${composer} [name=body]`), 'Bleibt');
  await context.close();
});

test('sending through the program: empty recipients, attachments, a resend after a failure with the same key', async () => {
  let failNext = true;
  const { page, channel, watch, context } = await hostPage({
    send: () => {
      if (failNext) {
        failNext = false;
        throw 'Die Zustellung ist unklar. Bitte prüfe den Ordner „Gesendet“, bevor du erneut sendest.';
      }
      return { ok: true, warning: null };
    },
    draft: () => ({ ok: true, warning: 'Der ältere Entwurf konnte nicht gelöscht werden.' }),
    contacts: (payload, accountId) => ({
      contacts: [{ name: 'Bruno Büro', address: `bruno@${accountId}.example` }],
      partial: accountId === 'acc-2',
      available: true,
    }),
  });
  await installComposer(page, { provider: 'mail', accounts: [own, second, readOnly] });
  await openComposer(page, 'new');
  const senders = await page.$$eval('#compose-account option', (options) => options.map((option) => [option.value, option.selected]));
  assert.deepEqual(senders, [['acc-1', true], ['acc-2', false]], 'read-only mailboxes are no sender');
  assert.equal(await page.textContent(`${composer} [type=submit]`), 'Senden');

  // Another sender changes where the suggestions come from.
  await page.type(`${composer} [name=to]`, 'br');
  await page.waitForFunction(() => document.querySelectorAll('#recipient-options-to .recipient-option').length === 2);
  assert.deepEqual((await listOf(page, 'to')).status, 'Aus deinem Adressbuch und bisherigen Mails');
  await page.selectOption('#compose-account', 'acc-2');
  await page.click(`${composer} [name=to]`);
  await page.waitForFunction(() => document.querySelector('#recipient-options-to .recipient-status')?.textContent.startsWith('Aus einem'));
  assert.deepEqual(channel.of('contacts').map((request) => [request.accountId, request.payload.query]), [['acc-1', 'br'], ['acc-2', 'br']]);
  await page.keyboard.press('Escape');

  await fillComposer(page, { to: ' ', subject: 'Unterlagen', body: 'Siehe **Anhang**.' });
  assert.equal(await sendComposer(page), true);
  assert.equal(await composerError(page), 'Bitte gib mindestens einen Empfänger an.');
  assert.equal(channel.of('send').length, 0);

  await fillComposer(page, { to: 'a@example.org ,; "Berg, Bo" <bo@example.org>', cc: '' });
  await attachFiles(page, [
    { name: 'notiz.txt', mimeType: 'text/plain', buffer: Buffer.from('Hallo Anhang') },
    { name: 'roh.bin', mimeType: '', buffer: Buffer.alloc(2049, 7) },
  ]);
  assert.deepEqual(await attachmentNames(page), ['notiz.txt · 1 KB', 'roh.bin · 3 KB']);
  assert.equal(await sendComposer(page), true);
  assert.equal(await composerError(page), 'Die Zustellung ist unklar. Bitte prüfe den Ordner „Gesendet“, bevor du erneut sendest.');
  assert.equal(await page.inputValue(`${composer} [name=subject]`), 'Unterlagen', 'everything typed stays');
  assert.equal(await sendComposer(page), false);
  assert.deepEqual(await toastText(page), { text: 'Nachricht gesendet.', error: false });

  const sends = channel.of('send');
  assert.equal(sends.length, 2);
  assert.deepEqual(sends.map((request) => request.accountId), ['acc-2', 'acc-2']);
  const [first, again] = sends.map((request) => request.payload);
  assert.match(first.idempotencyKey, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(again.idempotencyKey, first.idempotencyKey, 'a resend carries the same key');
  assert.deepEqual(Object.keys(first), ['to', 'cc', 'subject', 'body', 'bodyHtml', 'idempotencyKey', 'inReplyTo', 'references', 'draftId', 'folder', 'attachments']);
  assert.deepEqual(
    { ...first, idempotencyKey: 'k' },
    {
      to: 'a@example.org, "Berg, Bo" <bo@example.org>',
      cc: '',
      subject: 'Unterlagen',
      body: 'Siehe **Anhang**.',
      bodyHtml: '<p style="margin:0 0 1em">Siehe <strong>Anhang</strong>.</p>',
      idempotencyKey: 'k',
      inReplyTo: null,
      references: [],
      draftId: null,
      folder: 'INBOX',
      attachments: [
        { name: 'notiz.txt', contentType: 'text/plain', base64: Buffer.from('Hallo Anhang').toString('base64') },
        { name: 'roh.bin', contentType: 'application/octet-stream', base64: Buffer.alloc(2049, 7).toString('base64') },
      ],
    },
  );

  // A draft may be saved without recipients; its warning comes as an error toast. A new composer
  // has a new key; without formatting there is no HTML body.
  await openComposer(page, 'new');
  await fillComposer(page, { body: 'Später weiter' });
  await page.uncheck('#compose-formatting');
  assert.equal(await sendComposer(page, { draft: true }), false);
  assert.deepEqual(await toastText(page), { text: 'Der ältere Entwurf konnte nicht gelöscht werden.', error: true });
  const [draft] = channel.of('draft').map((request) => request.payload);
  assert.equal(draft.to, '');
  assert.equal(Object.hasOwn(draft, 'bodyHtml'), false);
  assert.notEqual(draft.idempotencyKey, first.idempotencyKey);
  assert.deepEqual(await watch.violations(), []);
  await context.close();
});

test('while a message is being sent the form is locked; after a failure it opens again with everything typed', async () => {
  const sends = [];
  const { page, channel, watch, context } = await hostPage({
    send: () => new Promise((resolve, reject) => sends.push({ resolve, reject })),
  });
  await installComposer(page, { provider: 'mail', accounts: [own, second] });
  await openComposer(page, 'new');
  await fillComposer(page, { to: 'a@example.org', subject: 'Termin', body: 'Passt Dienstag?' });
  await attachFiles(page, [{ name: 'notiz.txt', mimeType: 'text/plain', buffer: Buffer.from('Hallo') }]);
  const controls = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#composer input, #composer select, #composer textarea, #composer button')].map((control) => [
        control.name || control.id || control.getAttribute('aria-label') || control.textContent.trim(),
        control.disabled,
      ]),
    );
  const unlocked = await controls();
  assert.ok(unlocked.length >= 10 && unlocked.every(([, disabled]) => !disabled), 'all open before sending');

  const arrived = async (count) => {
    while (sends.length < count) await new Promise((resolve) => setTimeout(resolve, 20));
  };
  await page.click(`${composer} [type=submit]`);
  await arrived(1);
  assert.equal(channel.of('send').length, 1);
  assert.deepEqual(
    await controls(),
    unlocked.map(([name]) => [name, true]),
    'every field and button waits with the request',
  );
  // Neither typing, nor Escape, nor the back step changes or closes the form meanwhile.
  await page.keyboard.type('noch etwas');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.__quillmarchBack()), true);
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById('composer').open, document.getElementById('confirm-dialog').open, document.querySelector('#composer [name=body]').value]),
    [true, false, 'Passt Dienstag?'],
  );

  sends[0].reject('Der SMTP-Server hat die Nachricht abgelehnt.');
  await page.waitForFunction(() => document.getElementById('compose-error').textContent !== '');
  assert.equal(await composerError(page), 'Der SMTP-Server hat die Nachricht abgelehnt.');
  assert.deepEqual(await controls(), unlocked, 'open again, as before');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Senden', 'the focus is back where it was');
  assert.deepEqual(await attachmentNames(page), ['notiz.txt · 1 KB']);
  assert.equal(await page.inputValue(`${composer} [name=subject]`), 'Termin');

  await page.click(`${composer} [type=submit]`);
  await arrived(2);
  sends[1].resolve({ ok: true, warning: null });
  assert.deepEqual(await toastText(page), { text: 'Nachricht gesendet.', error: false });
  assert.equal(await page.evaluate(() => document.getElementById('composer').open), false);
  assert.deepEqual(await watch.violations(), []);
  await context.close();
});

test('attachment limits when picking and, on the real sizes, when sending', async () => {
  const { page, context } = await demoPage();
  await installComposer(page, { provider: 'demo' });
  await openComposer(page, 'new');
  const limit = 'Höchstens 20 Dateien und zusammen 18 MB auswählen.';
  const alert = () => page.textContent(`${composer} .attachment-alert`);
  const files = (count, size = 1) => Array.from({ length: count }, (_, index) => ({ name: `d${index}.txt`, mimeType: 'text/plain', buffer: Buffer.alloc(size, 65) }));
  await attachFiles(page, files(20));
  assert.equal((await attachmentNames(page)).length, 20);
  await attachFiles(page, files(1));
  assert.equal(await alert(), limit);
  assert.equal((await attachmentNames(page)).length, 20, 'a 21st file adds nothing');
  await removeAttachment(page, 'd19.txt');
  // Big files are made in the page: the limit is checked on the sizes the files report.
  const pickInPage = (name, size) =>
    page.evaluate(
      ({ name, size }) => {
        const input = document.querySelector('#composer .compose-attachments input[type=file]');
        const transfer = new DataTransfer();
        transfer.items.add(new File([new Uint8Array(size)], name, { type: 'application/octet-stream' }));
        input.files = transfer.files;
        input.dispatchEvent(new Event('change', { bubbles: true }));
      },
      { name, size },
    );
  await pickInPage('gross.bin', 18000000 - 18);
  assert.equal(await alert(), limit, 'together more than 18,000,000 bytes');
  await pickInPage('passt.bin', 18000000 - 19);
  assert.equal(await alert(), '');
  assert.equal((await attachmentNames(page)).length, 20);

  // A forwarded attachment is fetched only when sending; bigger than listed, it passes the limit.
  const result = await page.evaluate(async () => {
    const big = {
      demo: false,
      unified: false,
      account: { id: 'x', email: 'x@example.org' },
      fetched: [],
      async attachment(folder, id, index) {
        this.fetched.push([folder, id, index]);
        return new Blob([new Uint8Array(index === 1 ? 17999990 : 11)]);
      },
      async send() {
        throw new Error('nicht erreicht');
      },
      async contacts() {
        return { contacts: [] };
      },
    };
    window.__compose.provider = big;
    window.__compose.forwarded = {
      id: 'u7',
      sourceId: '7:42',
      folder: 'Projekte',
      from: { name: 'Jo', address: 'jo@example.org' },
      subject: 'Notizen',
      body: 'Text',
      attachments: [
        { id: '0', filename: 'a.txt', size: 10, contentType: 'text/plain' },
        { id: '1', filename: 'b.pdf', size: 2000, contentType: 'application/pdf' },
      ],
    };
    window.__compose.composer.openComposer('forward', window.__compose.forwarded);
    const before = big.fetched.length;
    document.querySelector('#composer [name=to]').value = 'z@example.org';
    return { before, names: [...document.querySelectorAll('#composer .attachment-list span')].map((item) => item.textContent) };
  });
  assert.deepEqual(result, { before: 0, names: ['a.txt · 1 KB', 'b.pdf · 2 KB'] });
  assert.equal(await sendComposer(page), true);
  assert.equal(await composerError(page), 'Anhänge überschreiten zusammen 18 MB.');
  assert.deepEqual(await page.evaluate(() => window.__compose.provider.fetched), [['Projekte', '7:42', 0], ['Projekte', '7:42', 1]]);
  await context.close();
});

test('reply, reply to all, forward and a reopened draft through the program', async () => {
  const stored = { 0: 'ZXJzdGVy', 1: 'endlaXRlcg==' };
  const { page, channel, context } = await hostPage({
    send: () => ({ ok: true, warning: null }),
    draft: () => ({ ok: true, warning: null }),
    attachment: (payload) => ({ base64: stored[payload.index], contentType: 'application/pdf' }),
  });
  await installComposer(page, { provider: 'unified', accounts: [own, second, readOnly] });
  const message = {
    id: '["acc-2","INBOX","9:5"]',
    sourceId: '9:5',
    folder: 'INBOX',
    accountId: 'acc-2',
    accountEmail: second.email,
    from: { name: 'Anna Berg', address: 'anna@example.org' },
    to: [{ name: '', address: second.email }, { name: 'Lu', address: 'lu@example.org' }],
    cc: [{ name: '', address: 'max@example.org' }],
    replyTo: [],
    subject: 'Termin',
    date: '2024-03-05T12:00:00Z',
    body: 'Passt Dienstag?\nGruß Anna',
    messageId: '<m5@example.org>',
    references: ['<m1@example.org>'],
    attachments: [
      { id: '0', filename: 'erster.pdf', size: 6, contentType: 'application/pdf' },
      { id: '1', filename: 'zweiter.pdf', size: 7, contentType: '' },
    ],
  };
  await page.evaluate((m) => {
    window.__compose.message = m;
    window.__compose.open = m;
  }, message);

  await openComposer(page, 'replyAll', 'message');
  const reply = await page.evaluate(() => {
    const form = document.querySelector('#composer form');
    return {
      title: document.getElementById('composer-title').textContent,
      from: form.elements.from.value,
      fromReadOnly: form.elements.from.readOnly,
      to: form.elements.to.value,
      cc: form.elements.cc.value,
      subject: form.elements.subject.value,
      body: form.elements.body.value,
      focus: document.activeElement.name,
      attachments: document.querySelectorAll('#composer .attachment-list li').length,
    };
  });
  assert.deepEqual(reply, {
    title: 'Allen antworten',
    from: 'buero@example.org',
    fromReadOnly: true,
    to: 'anna@example.org, lu@example.org',
    cc: 'max@example.org',
    subject: 'Re: Termin',
    body: '\n\nAm 05.03.24 schrieb Anna Berg:\n> Passt Dienstag?\n> Gruß Anna',
    focus: 'body',
    attachments: 0,
  });
  await page.type(`${composer} [name=body]`, 'Ja, passt.');
  assert.equal(await sendComposer(page), false);
  const [replied] = channel.of('send');
  assert.equal(replied.accountId, 'acc-2', 'the unified view sends through the message\'s own account');
  assert.deepEqual(
    [replied.payload.inReplyTo, replied.payload.references, replied.payload.draftId, replied.payload.folder, replied.payload.attachments],
    ['<m5@example.org>', ['<m1@example.org>'], null, 'INBOX', []],
  );
  assert.deepEqual(await page.evaluate(() => [window.__compose.renders, window.__compose.folderRefreshes, window.__compose.listReloads]), [1, 1, 0], 'the reader is redrawn, the list is not reloaded behind it');

  // Forward: the attachments come along; one removed stays behind and is never fetched.
  await openComposer(page, 'forward', 'message');
  assert.equal(await page.inputValue(`${composer} [name=subject]`), 'Fwd: Termin');
  assert.equal(await page.inputValue(`${composer} [name=to]`), '');
  assert.deepEqual(await attachmentNames(page), ['erster.pdf · 1 KB', 'zweiter.pdf · 1 KB']);
  await removeAttachment(page, 'erster.pdf');
  await fillComposer(page, { to: 'ziel@example.org' });
  assert.equal(await sendComposer(page), false);
  const forwarded = channel.of('send')[1].payload;
  assert.equal(forwarded.body, '\n\n---------- Weitergeleitete Nachricht ----------\nVon: anna@example.org\nBetreff: Termin\n\nPasst Dienstag?\nGruß Anna');
  assert.deepEqual([forwarded.inReplyTo, forwarded.references], [null, []]);
  assert.deepEqual(forwarded.attachments, [{ name: 'zweiter.pdf', contentType: 'application/pdf', base64: stored[1] }]);
  assert.deepEqual(
    channel.of('attachment').map((request) => [request.accountId, request.payload]),
    [['acc-2', { folder: 'INBOX', id: '9:5', index: 1 }]],
  );

  // In the drafts folder a message opens as the draft it is, and saving replaces it.
  const draft = { ...message, id: '["acc-2","Drafts","9:8"]', sourceId: '9:8', folder: 'Drafts', subject: 'Entwurf', body: 'Halb fertig', inReplyTo: '<m4@example.org>' };
  await page.evaluate((m) => {
    window.__compose.draft = m;
    window.__compose.folderType = 'drafts';
    window.__compose.folder = 'drafts';
  }, draft);
  await openComposer(page, 'reply', 'draft');
  assert.deepEqual(
    await page.evaluate(() => ['to', 'cc', 'subject', 'body'].map((name) => document.querySelector(`#composer [name=${name}]`).value)),
    ['buero@example.org, lu@example.org', 'max@example.org', 'Entwurf', 'Halb fertig'],
  );
  assert.deepEqual(await attachmentNames(page), ['erster.pdf · 1 KB', 'zweiter.pdf · 1 KB']);
  assert.equal(await sendComposer(page, { draft: true }), false);
  assert.deepEqual(await toastText(page), { text: 'Entwurf gespeichert.', error: false });
  const saved = channel.of('draft')[0];
  assert.equal(saved.accountId, 'acc-2');
  assert.deepEqual(
    [saved.payload.draftId, saved.payload.folder, saved.payload.inReplyTo, saved.payload.references, saved.payload.attachments.map((item) => item.name)],
    ['9:8', 'Drafts', '<m4@example.org>', ['<m1@example.org>'], ['erster.pdf', 'zweiter.pdf']],
  );

  // Read-only and unknown mailboxes cannot send; behind the gate nothing opens.
  await page.evaluate(() => document.getElementById('composer').close());
  for (const [accountId, sentence] of [
    ['team:lesen', 'Du hast für dieses gemeinsame Postfach nur Leserechte.'],
    ['weg', 'Bitte ein Absenderkonto auswählen.'],
  ]) {
    await page.evaluate((id) => window.__compose.composer.openComposer('reply', { ...window.__compose.message, accountId: id }), accountId);
    assert.deepEqual(await toastText(page), { text: sentence, error: true });
    assert.equal(await page.evaluate(() => document.getElementById('composer').open), false);
  }
  await page.evaluate(() => {
    window.__compose.gate = true;
    window.__compose.composer.openComposer('new');
  });
  assert.equal(await page.evaluate(() => document.getElementById('composer').open), false);
  await context.close();
});

test('saving an attachment goes through the program\'s save dialog, with its sentence on failure', async () => {
  let cancel = false;
  const { page, channel, context } = await hostPage({
    attachment: () => ({ base64: Buffer.from([0, 1, 254, 255]).toString('base64'), contentType: 'application/octet-stream' }),
  });
  const saves = [];
  const previous = channel.dispatch;
  server.setDispatcher(async (name, args) => {
    if (name === 'save_attachment') {
      saves.push(args);
      if (cancel) throw 'Speichern abgebrochen.';
      return null;
    }
    return previous(name, args);
  });
  const save = (filename) =>
    page.evaluate(
      async ({ account, filename }) => {
        const { saveAttachment } = await import('/attachments.js');
        const { MailProvider } = await import('/native.js');
        try {
          await saveAttachment({ provider: new MailProvider(account), folder: 'INBOX', id: '3:9', index: 2, filename });
          return 'gespeichert';
        } catch (error) {
          return error.message;
        }
      },
      { account: own, filename },
    );
  assert.equal(await save('C:\\Pfad\\bericht.bin'), 'gespeichert');
  cancel = true;
  const second = await save('x');
  assert.equal(second, 'Speichern abgebrochen.');
  assert.deepEqual(saves[0], { filename: 'C:\\Pfad\\bericht.bin', bytes: [0, 1, 254, 255] });
  await context.close();

  // Without the program the browser downloads the file.
  const demo = await demoPage();
  const download = demo.page.waitForEvent('download');
  await demo.page.evaluate(async () => {
    const { saveAttachment } = await import('/attachments.js');
    const { DemoProvider } = await import('/demo.js');
    await saveAttachment({ provider: new DemoProvider(), folder: 'INBOX', id: '7', index: 0, filename: 'Gesprächsnotizen.txt' });
  });
  assert.equal((await download).suggestedFilename(), 'Gesprächsnotizen.txt');
  await demo.context.close();
});

test('a reply suggestion is only a proposal: taken over on request and undone while the text is unchanged', async () => {
  const { page, context } = await demoPage();
  await installComposer(page, { provider: 'demo' });
  await openComposer(page, 'new');
  await page.evaluate(async () => {
    const { replySuggestion } = await import('/reply-suggestion.js');
    const form = document.querySelector('#composer form');
    window.__dirty = 0;
    window.__box = replySuggestion(form, { id: 'ai', label: 'Antwortvorschlag', dirty: () => (window.__dirty += 1) });
    form.elements.body.value = 'Mein Anfang';
    window.__box.setStatus('Vorschlag wird geschrieben …');
  });
  const box = () =>
    page.evaluate(() => {
      const element = document.querySelector('#composer .reply-suggestion');
      return {
        before: element.nextElementSibling?.name,
        label: element.getAttribute('aria-label'),
        status: element.querySelector('.suggestion-status').textContent,
        preview: element.querySelector('#ai-draft-preview').hidden ? null : element.querySelector('#ai-draft-preview').innerHTML,
        use: !element.querySelector('.suggestion-actions').hidden,
        undo: !element.querySelector('.suggestion-undo').hidden,
        body: document.querySelector('#composer [name=body]').value,
        dirty: window.__dirty,
      };
    });
  assert.deepEqual(await box(), { before: 'body', label: 'Antwortvorschlag', status: 'Vorschlag wird geschrieben …', preview: null, use: false, undo: false, body: 'Mein Anfang', dirty: 0 });
  await page.evaluate(() => window.__box.setText('   '));
  assert.equal((await box()).status, 'Kein Antwortvorschlag vorhanden. Du kannst selbst antworten.');
  await page.evaluate(() => window.__box.setText('Gern, **Dienstag** passt.'));
  assert.deepEqual(await box(), {
    before: 'body',
    label: 'Antwortvorschlag',
    status: '',
    preview: '<p style="margin:0 0 1em">Gern, <strong>Dienstag</strong> passt.</p>',
    use: true,
    undo: false,
    body: 'Mein Anfang',
    dirty: 0,
  });
  await page.click('#ai-use-draft');
  assert.deepEqual([(await box()).body, (await box()).undo, (await box()).dirty], ['Gern, **Dienstag** passt.', true, 1]);
  assert.equal(await page.innerHTML('#composer .compose-preview .formatted-mail'), '<p style="margin:0 0 1em">Gern, <strong>Dienstag</strong> passt.</p>', 'the composer saw the change');
  await page.click('#composer .suggestion-undo');
  assert.deepEqual([(await box()).body, (await box()).undo, (await box()).dirty], ['Mein Anfang', false, 2]);

  await page.click('#ai-use-draft');
  await page.type('#composer [name=body]', '!');
  assert.equal((await box()).undo, false, 'typing after the take-over ends the undo');
  await page.evaluate(() => document.querySelector('#composer .suggestion-undo').click());
  assert.equal((await box()).body, 'Gern, **Dienstag** passt.!');
  await context.close();
});
