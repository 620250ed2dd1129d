// The account import: the Microsoft device-code dialog and Thunderbird's QR export, with codes
// drawn by npm's qrcode and decoded in the page by the vendored jsQR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { pageSuite, assertClean, pickerByKeyboard, screenshot } from './support/browser.mjs';
import { openMailbox, quiet, settle, until } from './support/mailbox.mjs';
import { accountPair, code, group, imap, pngFile, qrPng } from './support/thunderbird-qr.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const server1 = { host: 'imap.quill.test', username: 'nutzer', password: 'geheim' };
const smtp465 = { host: 'smtp.quill.test', port: 465, security: 3, username: 'nutzer' };
const smtp587 = { host: 'smtp.quill.test', port: 587, security: 2, username: 'nutzer' };
const anna = { email: 'anna@quill.test', name: 'Anna' };

test('the code parser: its sentences, its warnings and the accounts it keeps', async () => {
  const opened = await openMailbox(browser, server);
  const { page } = opened;
  const parse = (text) =>
    page.evaluate(async (input) => {
      const { parseThunderbirdQR } = await import('/thunderbird-format.js');
      try {
        return parseThunderbirdQR(input);
      } catch (error) {
        return { failure: error.message };
      }
    }, text);
  const failures = [
    ['version 2', JSON.stringify([2, [1, 1], imap(server1), [group(smtp465, anna)]]), 'Diese Thunderbird-QR-Version wird nicht unterstützt.'],
    ['five elements', JSON.stringify([1, [1, 1], imap(server1), [group(smtp465, anna)], imap(server1)]), 'Unvollständiger Thunderbird-Export.'],
    ['three elements', JSON.stringify([1, [1, 1], imap(server1)]), 'Unvollständige Kontodaten.'],
    ['no JSON', 'WIFI:S:Netz;;', 'Kein Thunderbird-Export erkannt.'],
    ['too long', `[${' '.repeat(20000)}]`, 'Der QR-Code ist zu groß.'],
    ['number beyond the total', code(3, 2, [imap(server1), [group(smtp465, anna)]]), 'Ungültige Kontoangabe.'],
    ['a total of 101', code(1, 101, [imap(server1), [group(smtp465, anna)]]), 'Ungültige Kontoangabe.'],
  ];
  for (const [what, text, sentence] of failures) assert.deepEqual(await parse(text), { failure: sentence }, what);

  const warned = [
    ['POP3', imap(server1).map((value, index) => (index === 0 ? 1 : value)), 'POP3 wird von Quillmarch nicht unterstützt'],
    ['IMAP with STARTTLS', imap({ ...server1, security: 2 }), 'Das IMAP-Konto benötigt eine direkte TLS-Verbindung'],
    ['OAuth', imap({ ...server1, auth: 6 }), 'OAuth-Konto: bitte über die Anmeldung des Mailanbieters verbinden'],
    ['another method', imap({ ...server1, auth: 3 }), 'Diese Anmeldemethode wird nicht unterstützt'],
    ['a host with a path', imap({ ...server1, host: 'imap.quill.test/x' }), 'Ungültiger Mailserver.'],
    ['port 0', imap({ ...server1, port: 0 }), 'Ungültige Kontoangabe.'],
    ['a control character', imap({ ...server1, username: 'nut\u0007zer' }), 'Ungültiger Text in den Kontodaten.'],
    ['no user name', imap({ ...server1, username: '' }), 'Benutzername fehlt.'],
    ['an unknown protocol', [7], 'Unbekanntes Mailprotokoll'],
    ['five fields', imap(server1).slice(0, 5), 'Unvollständige Kontodaten.'],
  ];
  for (const [what, incoming, warning] of warned) {
    assert.deepEqual(await parse(code(1, 1, [incoming, [group(smtp465, anna)]])), { number: 1, total: 1, accounts: [], warnings: [warning] }, what);
  }

  // Two identities, one on STARTTLS at port 465: the other stays, with a note.
  const mixed = await parse(code(2, 3, [imap({ ...server1, name: 'Arbeit' }), [group({ ...smtp587, port: 465 }, { email: 'alt@quill.test' }), group(smtp465, anna)]]));
  assert.equal(mixed.number, 2);
  assert.equal(mixed.total, 3);
  assert.deepEqual(mixed.warnings, ['Einige Absender dieses Kontos konnten nicht übernommen werden.']);
  assert.deepEqual(mixed.accounts, [
    {
      label: 'Arbeit',
      identities: [
        { name: 'Anna', email: 'anna@quill.test', username: 'nutzer', password: 'geheim', imapHost: 'imap.quill.test', imapPort: 993, smtpHost: 'smtp.quill.test', smtpPort: 465, smtpUsername: 'nutzer', smtpPassword: '' },
      ],
    },
  ]);
  // No usable identity: the first note is the warning.
  const none = await parse(code(1, 1, [imap(server1), [group(smtp465, { email: 'kein-at-zeichen' })]]));
  assert.deepEqual(none.warnings, ['Ungültige Absenderadresse.']);
  const alone = await parse(code(1, 1, [imap(server1), [[[0, 'smtp.quill.test', 465, 3, 1, 'nutzer']]]]));
  assert.deepEqual(alone.warnings, ['Unvollständige Kontodaten.']);

  // The batch: the same code twice, a different code at the same place, another export, 50 accounts.
  const batch = await page.evaluate(
    async ([one, same, other, foreign, many]) => {
      const { ThunderbirdExport } = await import('/thunderbird-format.js');
      const batch = new ThunderbirdExport();
      const attempt = (text) => {
        try {
          return batch.add(text);
        } catch (error) {
          return error.message;
        }
      };
      const answers = [attempt(one), attempt(same), attempt(other), attempt(foreign)];
      const big = new ThunderbirdExport();
      let last;
      for (const text of many) last = (() => {
        try {
          return big.add(text);
        } catch (error) {
          return error.message;
        }
      })();
      return { answers, complete: batch.complete, accounts: big.accounts.length, last };
    },
    [
      code(1, 2, [imap(server1), [group(smtp465, anna)]]),
      code(1, 2, [imap(server1), [group(smtp465, anna)]]),
      code(1, 2, [imap(server1), [group(smtp465, { email: 'bert@quill.test' })]]),
      code(1, 4, [imap(server1), [group(smtp465, anna)]]),
      Array.from({ length: 6 }, (_, index) =>
        code(index + 1, 6, ...Array.from({ length: 10 }, (__, account) => [imap(server1), [group(smtp465, { email: `k${index}-${account}@quill.test` })]])),
      ),
    ],
  );
  assert.deepEqual(batch.answers, [
    true,
    false,
    'Für diese Position wurde ein anderer QR-Code erkannt. Bitte neu beginnen.',
    'Die QR-Codes gehören zu unterschiedlichen Exporten. Bitte neu beginnen.',
  ]);
  assert.equal(batch.complete, false);
  assert.equal(batch.accounts, 50);
  assert.equal(batch.last, 'Höchstens 50 Konten pro Import.');
  await assertClean(opened);
});

async function openImport(page) {
  await page.click('#settings');
  await page.click('[data-settings-group="accounts"]');
  await page.click('#thunderbird-import-open');
  await page.waitForSelector('#thunderbird-import[open]');
}

const progress = (page) => page.textContent('#tb-progress');

async function choose(page, file) {
  const before = await page.evaluate(() => window.__reads ?? 0);
  // A 20 MB file crosses to the browser in one message: slow on a loaded machine.
  await page.setInputFiles('#tb-image', file, { timeout: 90000 });
  await until(page, (count) => (window.__reads ?? 0) > count, before, 'the image was read');
}

// Counts the decoder's calls and keeps their pixel buffers, to see sizes and the wiping.
async function watchDecoder(page) {
  await page.addInitScript(() => {
    window.__sizes = [];
    window.__buffers = [];
    let real = null;
    Object.defineProperty(window, 'jsQR', {
      configurable: true,
      set(value) {
        real = value;
      },
      get() {
        if (!real) return undefined;
        return (data, width, height, options) => {
          window.__sizes.push([width, height, options?.inversionAttempts]);
          window.__buffers.push(data);
          return real(data, width, height, options);
        };
      },
    });
    // Every change of the file input ends in a progress or an alert line, or in a new account list.
    document.addEventListener(
      'change',
      (event) => {
        if (event.target.id !== 'tb-image') return;
        const done = new MutationObserver(() => {
          done.disconnect();
          window.__reads = (window.__reads ?? 0) + 1;
        });
        done.observe(document.getElementById('thunderbird-import'), { subtree: true, childList: true, characterData: true });
      },
      true,
    );
  });
}

test('three codes read out of order, warnings as hints, a foreign code refused, and two accounts connected one after the other', async () => {
  const opened = await openMailbox(browser, server, {
    accounts: [{ email: 'anna@quill.test', name: 'Anna Berg' }],
    setup: ({ world }) => {
      world.addMailbox({ email: 'bert@quill.test', name: 'Bert', password: 'Bert-Mail', imapHost: 'imap.bert.test', smtpHost: 'smtp.bert.test', smtpPort: 465 });
      world.addMailbox({ email: 'clara@quill.test', name: 'Clara', password: 'Clara-Mail', imapHost: 'imap.clara.test', smtpHost: 'smtp.clara.test', smtpPort: 587 });
    },
    wait: true,
  });
  const { page, native, world, configs } = opened;
  await settle(() => quiet(page));
  await watchDecoder(page);
  await page.reload();
  await page.waitForSelector('.message-row');
  await settle(() => quiet(page));
  const bert = { email: 'bert@quill.test', name: 'Bert', username: 'bert@quill.test', password: 'Bert-Mail', imapHost: 'imap.bert.test', imapPort: 993, smtpHost: 'smtp.bert.test', smtpPort: 465 };
  const clara = { email: 'clara@quill.test', name: 'Clara', username: 'clara@quill.test', password: 'Clara-Mail', imapHost: 'imap.clara.test', imapPort: 993, smtpHost: 'smtp.clara.test', smtpPort: 587 };
  const pop3 = imap(server1).map((value, index) => (index === 0 ? 1 : value));
  const codes = [
    code(1, 3, accountPair(configs[0], { label: 'Schon da' })),
    code(2, 3, accountPair(bert, { label: 'Bert privat' }), [pop3, [group(smtp465, anna)]]),
    code(3, 3, accountPair(clara)),
  ];
  await openImport(page);
  assert.equal(await progress(page), 'Noch kein Code eingelesen.');
  await choose(page, pngFile(await qrPng(codes[1])));
  assert.equal(await progress(page), '1 von 3 QR-Codes eingelesen. Bitte den nächsten Code scannen.');
  assert.deepEqual(await page.$$eval('#tb-warnings p', (lines) => lines.map((line) => line.textContent)), ['POP3 wird von Quillmarch nicht unterstützt']);
  await choose(page, pngFile(await qrPng(codes[0])));
  assert.equal(await progress(page), '2 von 3 QR-Codes eingelesen. Bitte den nächsten Code scannen.');
  assert.equal(await page.locator('.tb-account').count(), 0, 'no review before the batch is complete');
  assert.equal(await page.isDisabled('#tb-import'), true);
  await choose(page, pngFile(await qrPng(codes[0])));
  assert.equal(await progress(page), 'Dieser Code wurde bereits eingelesen.');
  await choose(page, pngFile(await qrPng(code(1, 4, accountPair(bert)))));
  assert.equal(await page.textContent('#tb-error'), 'Die QR-Codes gehören zu unterschiedlichen Exporten. Bitte neu beginnen.');

  await choose(page, pngFile(await qrPng(codes[2])));
  assert.equal(await progress(page), '3 von 3 QR-Codes eingelesen. Bitte die Konten prüfen.');
  assert.deepEqual(await page.$$eval('.tb-account legend', (titles) => titles.map((title) => title.textContent)), ['Schon da', 'Bert privat', 'clara@quill.test']);
  const known = page.locator('.tb-account').nth(0);
  assert.equal(await known.locator('[type=checkbox]').isDisabled(), true, 'an address already connected cannot be chosen');
  assert.equal(await known.locator('[type=checkbox]').isChecked(), false);
  assert.equal(await known.locator('.tb-known').isVisible(), true);
  assert.equal(await page.locator('.tb-account').nth(1).locator('.tb-server').textContent(), 'IMAP: imap.bert.test:993 · SMTP: smtp.bert.test:465');
  assert.equal(await page.locator('.tb-account').nth(1).locator('[name^=password]').inputValue(), 'Bert-Mail', 'the password comes from the code');
  // Every pixel buffer the decoder saw was wiped afterwards.
  assert.equal(await page.evaluate(() => window.__buffers.every((buffer) => buffer.every((byte) => byte === 0))), true);
  assert.equal(await page.evaluate(() => window.__sizes.every((size) => size[2] === 'attemptBoth')), true);

  // Only the known one chosen: refused in the page.
  await page.locator('.tb-account').nth(1).locator('[type=checkbox]').uncheck();
  await page.locator('.tb-account').nth(2).locator('[type=checkbox]').uncheck();
  await page.click('#tb-import');
  assert.equal(await page.textContent('#tb-error'), 'Bitte mindestens ein neues Postfach auswählen.');
  assert.equal(native.named('account_connect').length, 0);

  await page.locator('.tb-account').nth(1).locator('[type=checkbox]').check();
  await page.locator('.tb-account').nth(2).locator('[type=checkbox]').check();
  await page.locator('.tb-account').nth(2).locator('[name^=password]').fill('');
  await page.click('#tb-import');
  assert.equal(await page.textContent('#tb-error'), 'Bitte die fehlenden Mail-Passwörter ergänzen.');
  await page.locator('.tb-account').nth(2).locator('[name^=password]').fill('Clara-Mail');

  // The first connection is held: the dialog is busy and refuses to close.
  const held = native.hold((name) => name === 'account_connect');
  await page.click('#tb-import');
  await held.arrived;
  assert.equal(await page.locator('.tb-account').nth(1).locator('.tb-result').textContent(), 'Verbindung wird geprüft …');
  assert.equal(await page.isDisabled('#tb-reset'), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('thunderbird-import')?.open), true);
  assert.equal(native.named('account_connect').length, 1, 'one after the other');
  held.release();
  await until(page, () => !document.getElementById('thunderbird-import'), undefined, 'the dialog closed');
  await until(page, () => document.getElementById('toast').textContent === '2 Postfächer aus Thunderbird verbunden.');
  const connects = native.named('account_connect').map((call) => call.args);
  assert.deepEqual(
    connects.map((args) => [args.config.email, args.config.smtpPassword, args.masterPassword]),
    [
      ['bert@quill.test', '', ''],
      ['clara@quill.test', '', ''],
    ],
  );
  assert.equal(world.mailbox('clara@quill.test').email, 'clara@quill.test');
  await until(page, () => document.getElementById('connection-label').textContent === 'clara@quill.test', undefined, 'the last connected account is used');
  await assertClean(opened);
});

test('a 3000 × 2000 image is decoded at 2400 × 1600, a 6000 × 5000 one is refused, and other files are refused unread', async () => {
  const opened = await openMailbox(browser, server);
  const { page } = opened;
  await watchDecoder(page);
  await page.reload();
  await page.waitForSelector('.message-row');
  await settle(() => quiet(page));
  await openImport(page);
  const text = code(1, 2, [imap(server1), [group(smtp465, anna)]]);
  const qr = (await qrPng(text, 12)).toString('base64');
  // The code drawn on a larger white image, made in the page.
  const canvasPng = (width, height) =>
    page.evaluate(
      async ([source, w, h]) => {
        const image = await createImageBitmap(new Blob([Uint8Array.from(atob(source), (character) => character.charCodeAt(0))], { type: 'image/png' }));
        const canvas = new OffscreenCanvas(w, h);
        const context = canvas.getContext('2d');
        context.fillStyle = '#fff';
        context.fillRect(0, 0, w, h);
        context.drawImage(image, (w - image.width) / 2, (h - image.height) / 2);
        const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer());
        let binary = '';
        for (let index = 0; index < bytes.length; index += 32768) binary += String.fromCharCode(...bytes.subarray(index, index + 32768));
        return btoa(binary);
      },
      [qr, width, height],
    );
  await choose(page, pngFile(Buffer.from(await canvasPng(3000, 2000), 'base64')));
  assert.equal(await progress(page), '1 von 2 QR-Codes eingelesen. Bitte den nächsten Code scannen.');
  assert.deepEqual((await page.evaluate(() => window.__sizes)).at(-1).slice(0, 2), [2400, 1600]);

  const decoded = (await page.evaluate(() => window.__sizes)).length;
  await choose(page, pngFile(Buffer.from(await canvasPng(6000, 5000), 'base64')));
  assert.equal(await page.textContent('#tb-error'), 'Das Bild ist zu groß. Bitte auf den QR-Code zuschneiden.');
  assert.equal((await page.evaluate(() => window.__sizes)).length, decoded, 'never decoded');

  await choose(page, { name: 'code.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') });
  assert.equal(await page.textContent('#tb-error'), 'Bitte ein QR-Bild als PNG, JPG oder WebP bis 20 MB wählen.');
  await choose(page, pngFile(Buffer.alloc(20000001, 0)));
  assert.equal(await page.textContent('#tb-error'), 'Bitte ein QR-Bild als PNG, JPG oder WebP bis 20 MB wählen.');
  await choose(page, pngFile(await blankPng(page)));
  assert.equal(await page.textContent('#tb-error'), 'Kein QR-Code erkannt. Bitte ein scharfes Bild mit dem vollständigen Code wählen.');

  await page.click('#tb-reset');
  assert.equal(await page.textContent('#tb-error'), '');
  assert.equal(await progress(page), 'Noch kein Code eingelesen.');
  await page.click('[aria-label="Import schließen"]');
  await until(page, (selector) => document.querySelector(selector) === null, '#thunderbird-import', 'closing removes the dialog');
  await assertClean(opened);
});

async function blankPng(page) {
  const base64 = await page.evaluate(async () => {
    const canvas = new OffscreenCanvas(300, 200);
    const context = canvas.getContext('2d');
    context.fillStyle = '#fff';
    context.fillRect(0, 0, 300, 200);
    const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer());
    return btoa(String.fromCharCode(...bytes));
  });
  return Buffer.from(base64, 'base64');
}

// ------------------------------------------------------------------------------------------------
// Microsoft sign-in

async function openOutlook(page) {
  await page.click('#settings');
  await page.click('[data-settings-group="accounts"]');
  await page.click('#outlook-settings');
  await page.waitForSelector('#outlook-dialog[open]');
}

async function startSignIn(page) {
  await page.fill('#outlook-dialog [name=email]', 'anna@firma.example');
  await page.fill('#outlook-dialog [name=clientId]', ' 0000-app ');
  await page.selectOption('#outlook-dialog [name=kind]', 'consumers');
  await page.click('text=Bei Microsoft anmelden');
}

test('an interval of 2 s from outlook_begin still polls every 5 s; a completed sign-in closes the dialog and uses the account', async () => {
  const opened = await openMailbox(browser, server, { pausedClock: true });
  const { page, native } = opened;
  await settle(() => quiet(page));
  const account = native.accountList().accounts[0];
  native.outlook = { begin: { interval: 2, expiresIn: 890 }, polls: [{ status: 'pending', interval: 1 }, { fail: 'Microsoft hat die Anmeldung abgelehnt.' }, { status: 'completed', account }] };
  await openOutlook(page);
  assert.equal(await page.locator('#outlook-dialog [name=masterPassword]').count(), 0, 'the open profile has its password');
  await startSignIn(page);
  await until(page, () => !document.querySelector('#outlook-dialog .outlook-code').hidden);
  assert.deepEqual(native.outlook.sessions[0].config, { clientId: '0000-app', email: 'anna@firma.example', name: 'Anna Berg', tenant: 'consumers', personal: true });
  assert.equal(await page.inputValue('#outlook-dialog [name=userCode]'), 'QUILL-42');
  assert.equal(await page.textContent('#outlook-dialog .outlook-expiry'), 'Der Code ist ungefähr 15 Minuten gültig.');
  const polls = () => native.named('outlook_poll').length;
  await page.clock.runFor(4999);
  await settle(() => quiet(page));
  assert.equal(polls(), 0);
  await page.clock.runFor(1);
  await settle(() => polls() === 1 && quiet(page));
  await page.clock.runFor(4999);
  await settle(() => quiet(page));
  assert.equal(polls(), 1, 'an interval of 1 s still waits 5 s');
  await page.clock.runFor(1);
  await settle(() => polls() === 2 && quiet(page));
  await until(page, () => document.querySelector('#outlook-dialog .form-error').textContent === 'Microsoft hat die Anmeldung abgelehnt.');
  assert.equal(await page.isVisible('text=Status erneut prüfen'), true);
  await page.clock.runFor(20000);
  await settle(() => quiet(page));
  assert.equal(polls(), 2, 'after a failure only the button polls');

  await page.click('text=Status erneut prüfen');
  await until(page, () => !document.getElementById('outlook-dialog').open, undefined, 'the dialog closed');
  await until(page, () => document.getElementById('toast').textContent === 'Dein Outlook-Konto ist verbunden.');
  assert.equal(native.named('outlook_cancel').length, 0, 'a finished sign-in is not cancelled');
  await assertClean(opened);
});

test('closing the dialog while outlook_begin runs cancels the sign-in as soon as its id arrives; closing while waiting cancels too', async () => {
  const opened = await openMailbox(browser, server, { pausedClock: true });
  const { page, native } = opened;
  await settle(() => quiet(page));
  native.outlook = { polls: [] };
  await openOutlook(page);
  const held = native.hold((name) => name === 'outlook_begin');
  await startSignIn(page);
  await held.arrived;
  await page.click('[aria-label="Microsoft-Anmeldung schließen"]');
  held.release();
  await settle(() => native.named('outlook_cancel').length === 1);
  assert.deepEqual(native.named('outlook_cancel')[0].args, { loginId: 'login-1' });
  await page.clock.runFor(30000);
  await settle(() => quiet(page));
  assert.equal(native.named('outlook_poll').length, 0);

  await openOutlook(page);
  await startSignIn(page);
  await until(page, () => !document.querySelector('#outlook-dialog .outlook-code').hidden);
  await page.keyboard.press('Escape');
  await settle(() => native.named('outlook_cancel').length === 2);
  assert.deepEqual(native.named('outlook_cancel')[1].args, { loginId: 'login-2' });
  await page.clock.runFor(30000);
  await settle(() => quiet(page));
  assert.equal(native.named('outlook_poll').length, 0, 'no poll after closing');
  await assertClean(opened);
});

test('"QR-Bild auswählen" is a button of the dialog\'s look that the keyboard reaches and that opens the file chooser', async () => {
  const opened = await openMailbox(browser, server);
  const { page, configs } = opened;
  await settle(() => quiet(page));
  await openImport(page);
  await page.focus('[aria-label="Import schließen"]');
  const picker = await pickerByKeyboard(page, '#thunderbird-import', 'QR-Bild auswählen');
  assert.deepEqual(picker.passed, ['QR-Bild auswählen'], 'the control after "Schließen"');
  assert.deepEqual(picker.focus, { tag: 'button', focusVisible: true, outline: true });
  assert.deepEqual(picker.rest, picker.plain, 'looks like the dialog\'s other buttons');
  assert.equal(await picker.chooser.element().evaluate((input) => input.id), 'tb-image');
  await screenshot(page, 'import-picker-focus-1380x900');
  await picker.chooser.setFiles(pngFile(await qrPng(code(1, 2, accountPair(configs[0])))));
  await until(page, () => document.getElementById('tb-progress').textContent.startsWith('1 von 2'), undefined, 'the chosen image was read');
  await assertClean(opened);
});

test('the Outlook dialog\'s fields stand apart as in the other dialogs', async () => {
  for (const [width, height] of [
    [1380, 900],
    [1024, 700],
    [360, 600],
  ]) {
    const opened = await openMailbox(browser, server, { width, height });
    const { page } = opened;
    await settle(() => quiet(page));
    await openOutlook(page);
    const gaps = await page.$$eval('#outlook-dialog .outlook-fields > *', (fields) =>
      fields.slice(1).map((field, index) => Math.round(field.getBoundingClientRect().top - fields[index].getBoundingClientRect().bottom)),
    );
    assert.equal(gaps.length >= 4, true, `${width}px: the fields were measured`);
    for (const gap of gaps) assert.equal(gap >= 10, true, `${width}px: fields ${JSON.stringify(gaps)} px apart`);
    await screenshot(page, `outlook-fields-${width}x${height}`);
    await assertClean(opened);
  }
});
