// The address book dialog and the contact files it imports (JSON, vCard, CSV), read in the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { pageSuite, assertClean, pickerByKeyboard, screenshot } from './support/browser.mjs';
import { openMailbox, quiet, settle, until } from './support/mailbox.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

// The contacts without their fresh ids (checked separately), or the sentence.
const parse = (page, text) =>
  page.evaluate(async (input) => {
    const { parseContacts } = await import('/contact-import.js');
    try {
      const contacts = parseContacts(input);
      const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
      if (!contacts.every((contact) => uuid.test(contact.id))) return { failure: 'an id is not a fresh UUID' };
      return contacts.map(({ id, ...rest }) => rest);
    } catch (error) {
      return { failure: error.message };
    }
  }, text);

const contact = (name, email, phone = '', notes = '') => ({ name, email, phone, notes });

test('contact files: vCard, CSV and JSON with their rules and sentences', async () => {
  const opened = await openMailbox(browser, server);
  const { page } = opened;
  const vcard = (...lines) => lines.join('\r\n');
  const cases = [
    [
      'a vCard with two EMAIL lines, folded and escaped values, a group prefix',
      vcard('BEGIN:VCARD', 'VERSION:3.0', 'FN:Berg\\, Anna', 'EMAIL;TYPE=work:anna@quill.test', 'item1.EMAIL:anna.privat@', ' quill.test', 'TEL:+49 30 1', 'NOTE:Zeile 1\\nZeile 2\\; Ende', 'END:VCARD', 'BEGIN:VCARD', 'VERSION:4.0', 'FN:Ohne Mail', 'END:VCARD  '),
      [contact('Berg, Anna', 'anna@quill.test', '+49 30 1', 'Zeile 1\nZeile 2; Ende'), contact('Berg, Anna', 'anna.privat@quill.test', '+49 30 1', 'Zeile 1\nZeile 2; Ende')],
    ],
    ['a vCard 2.1 with quoted-printable values', vcard('BEGIN:VCARD', 'VERSION:2.1', 'N:Berg;Anna', 'NOTE;ENCODING=QUOTED-PRINTABLE:Gr=C3=BC=C3=9Fe', 'EMAIL:anna@quill.test', 'END:VCARD'), { failure: 'Bitte Kontakte als vCard 3.0/4.0 oder UTF-8-CSV exportieren.' }],
    ['a card without its end', vcard('BEGIN:VCARD', 'EMAIL:anna@quill.test', 'END:VCARD', 'BEGIN:VCARD', 'EMAIL:bert@quill.test'), { failure: 'Unvollständige vCard.' }],
    [
      'a CSV with ";" and "E-Mail-Adresse", quoted separators and line breaks',
      '\ufeffName;E-Mail-Adresse;Telefon;Notizen\n"Berg; Anna";anna@quill.test;030 1;"zwei\nZeilen, mit ""Zitat"""\r\n;;;\rBert;bert@quill.test;;\n',
      [contact('Berg; Anna', 'anna@quill.test', '030 1', 'zwei\nZeilen, mit "Zitat"'), contact('Bert', 'bert@quill.test')],
    ],
    ['"E-Mail 1 - Value" in any letter case', 'Display Name,E-MAIL 1 - VALUE,Phone 1 - Value\nAnna,anna@quill.test,1\n', [contact('Anna', 'anna@quill.test', '1')]],
    ['"vorname" and "nachname" without a name column', 'VORNAME,Nachname,email\nAnna,Berg,anna@quill.test\n,Solo,solo@quill.test\n', [contact('Anna Berg', 'anna@quill.test'), contact('Solo', 'solo@quill.test')]],
    ['no address column', 'Name,Telefon\nAnna,1\n', { failure: 'Die CSV-Datei braucht eine Spalte Email oder E-Mail-Adresse.' }],
    ['a quote inside a field', 'Name,Email\nAn"na,anna@quill.test\n', { failure: 'Ungültige CSV-Anführungszeichen.' }],
    ['a quoted field never closed', 'Name,Email\n"Anna,anna@quill.test\n', { failure: 'Die CSV-Datei enthält ein nicht geschlossenes Textfeld.' }],
    [
      'JSON: an entry without email is dropped, the same address twice is taken once',
      JSON.stringify([{ name: ' Anna ', email: ' anna@quill.test ', phone: 30, notes: 'n' }, { name: 'Ohne' }, { name: 'Zweimal', email: 'ANNA@quill.test' }]),
      [contact('Anna', 'anna@quill.test', '30', 'n')],
    ],
    ['JSON: an address without a dot after the at sign', JSON.stringify([{ email: 'anna@quill.test' }, { email: 'bert@localhost' }]), { failure: 'Ungültige E-Mail-Adresse in der Kontaktdatei.' }],
    ['JSON with a syntax error gives a German sentence', '[{"name": "Anna", }]', { failure: 'Die Kontaktdatei enthält kein gültiges JSON.' }],
  ];
  for (const [what, text, expected] of cases) assert.deepEqual(await parse(page, text), expected, what);

  const limits = await page.evaluate(async () => {
    const { parseContacts } = await import('/contact-import.js');
    const sentence = (text) => {
      try {
        parseContacts(text);
        return 'read';
      } catch (error) {
        return error.message;
      }
    };
    const rows = (count) => `email\n${Array.from({ length: count }, (_, index) => `k${index}@quill.test`).join('\n')}\n`;
    return [sentence('x'.repeat(5000001)), sentence(rows(10001)), sentence(rows(10000))];
  });
  assert.deepEqual(limits, ['Kontaktdatei ist zu groß (höchstens 5 MB).', 'Bitte höchstens 10.000 Kontakte importieren.', 'read']);
  await assertClean(opened);
});

test('the dialog: search, add, edit, delete, and an import whose notice counts only the contacts gained', async () => {
  const opened = await openMailbox(browser, server, {
    setup: ({ native }) => {
      native.profile.data.address_book = [
        { id: '11111111-1111-4111-8111-111111111111', name: 'Anna Berg', email: 'anna@quill.test', phone: '', notes: '' },
        { id: '22222222-2222-4222-8222-222222222222', name: '', email: 'bert@quill.test', phone: '', notes: '' },
      ];
    },
  });
  const { page, native } = opened;
  await settle(() => quiet(page));
  await page.click('#addressbook');
  await page.waitForSelector('.addressbook-dialog[open] .contact-row');
  const rows = () => page.$$eval('.contact-row', (buttons) => buttons.map((button) => button.querySelector('strong').textContent));
  assert.deepEqual(await rows(), ['Anna Berg', 'bert@quill.test']);
  await page.fill('#contact-search', 'BERG');
  assert.deepEqual(await rows(), ['Anna Berg']);
  await page.fill('#contact-search', 'niemand');
  assert.equal(await page.textContent('#contact-list'), 'Noch keine passenden Kontakte.');
  await page.fill('#contact-search', '');

  await page.click('#contact-new');
  assert.equal(await page.textContent('#contact-editor h3'), 'Neuer Kontakt');
  await page.fill('#contact-editor [name=name]', 'Clara');
  await page.fill('#contact-editor [name=email]', 'keine-adresse');
  await page.click('text=Kontakt speichern');
  assert.match(await page.textContent('.addressbook-dialog .form-error'), /gültige E-Mail-Adresse/);
  await page.fill('#contact-editor [name=email]', 'clara@quill.test');
  await page.click('text=Kontakt speichern');
  await until(page, () => document.getElementById('toast').textContent === 'Kontakt gespeichert.');
  assert.deepEqual(await rows(), ['Anna Berg', 'bert@quill.test', 'Clara']);
  assert.equal(await page.textContent('#contact-editor'), '');

  await page.click('.contact-row:has-text("bert@quill.test")');
  assert.equal(await page.textContent('#contact-editor h3'), 'Kontakt bearbeiten');
  await page.fill('#contact-editor [name=name]', 'Bert Kurz');
  await page.click('text=Kontakt speichern');
  await until(page, () => document.querySelector('.contact-row:last-child strong')?.textContent === 'Bert Kurz');
  assert.equal(native.profile.data.address_book.find((entry) => entry.email === 'bert@quill.test').id, '22222222-2222-4222-8222-222222222222');
  await page.click('.contact-row:has-text("Anna Berg")');
  await page.click('text=Kontakt löschen');
  await until(page, () => document.getElementById('toast').textContent === 'Kontakt gelöscht.');
  assert.deepEqual(await rows(), ['Clara', 'Bert Kurz']);

  // bert is in the book already, dora twice in the file: one contact gained.
  const file = 'Name;E-Mail-Adresse\nBert;BERT@quill.test\nDora;dora@quill.test\nDora;Dora@Quill.test\n';
  await page.setInputFiles('#contact-import', { name: 'kontakte.csv', mimeType: 'text/csv', buffer: Buffer.from(file) });
  await until(page, () => document.getElementById('toast').textContent === '1 Kontakte importiert.');
  assert.deepEqual(native.named('app_request', 'addressbook').at(-1).args.payload.payload.contacts.map((entry) => entry.email), ['BERT@quill.test', 'dora@quill.test']);
  assert.deepEqual(await rows(), ['Clara', 'Bert Kurz', 'Dora']);
  await page.setInputFiles('#contact-import', { name: 'kontakte.csv', mimeType: 'text/csv', buffer: Buffer.from(file) });
  await until(page, () => document.getElementById('toast').textContent === '0 Kontakte importiert.');

  const imports = native.named('app_request', 'addressbook').length;
  await page.setInputFiles('#contact-import', { name: 'gross.csv', mimeType: 'text/csv', buffer: Buffer.alloc(5000001, 0x41) });
  await until(page, () => document.querySelector('.addressbook-dialog .form-error').textContent === 'Die Datei überschreitet 5 MB.');
  await page.setInputFiles('#contact-import', { name: 'kaputt.csv', mimeType: 'text/csv', buffer: Buffer.from('Name,Email\nX,kaputt@\n') });
  await until(page, () => document.querySelector('.addressbook-dialog .form-error').textContent === 'Ungültige E-Mail-Adresse in der Kontaktdatei.');
  assert.equal(native.named('app_request', 'addressbook').length, imports, 'refused files never reach the program');

  await page.click('[aria-label="Adressbuch schließen"]');
  await until(page, (selector) => document.querySelector(selector) === null, '.addressbook-dialog', 'closing removes the dialog');
  await assertClean(opened);
});

const twoContacts = ({ native }) => {
  native.profile.data.address_book = [
    { id: '11111111-1111-4111-8111-111111111111', name: 'Anna Berg', email: 'anna@quill.test', phone: '', notes: '' },
    { id: '22222222-2222-4222-8222-222222222222', name: '', email: 'bert.mit.einer.sehr.langen.adresse@quill.test', phone: '', notes: '' },
  ];
};

test('"Kontakte importieren" is a button of the dialog\'s look that the keyboard reaches and that opens the file chooser', async () => {
  const opened = await openMailbox(browser, server, { setup: twoContacts });
  const { page, native } = opened;
  await settle(() => quiet(page));
  await page.click('#addressbook');
  await page.waitForSelector('.addressbook-dialog[open] .contact-row');
  await page.focus('#contact-new');
  const picker = await pickerByKeyboard(page, '.addressbook-dialog', 'Kontakte importieren');
  assert.deepEqual(picker.passed, ['Kontakte importieren'], 'the control after "Kontakt hinzufügen"');
  assert.deepEqual(picker.focus, { tag: 'button', focusVisible: true, outline: true });
  assert.deepEqual(picker.rest, picker.plain, 'looks like "Kontakt hinzufügen"');
  assert.equal(await picker.chooser.element().evaluate((input) => input.id), 'contact-import');
  await picker.chooser.setFiles({ name: 'dora.csv', mimeType: 'text/csv', buffer: Buffer.from('Name,Email\nDora,dora@quill.test\n') });
  await until(page, () => document.getElementById('toast').textContent === '1 Kontakte importiert.');
  assert.equal(native.profile.data.address_book.length, 3);
  await assertClean(opened);
});

test('the address book\'s rows look like list rows at every size: full width, no button frame, long addresses cut', async () => {
  for (const [width, height] of [
    [1380, 900],
    [1024, 700],
    [360, 600],
  ]) {
    const opened = await openMailbox(browser, server, { width, height, setup: twoContacts });
    const { page } = opened;
    await settle(() => quiet(page));
    if (width <= 720) await page.click('#menu-toggle');
    await page.click('#addressbook');
    await page.waitForSelector('.addressbook-dialog[open] .contact-row');
    await page.mouse.move(0, 0);
    const rows = await page.$$eval('.contact-row', (buttons) =>
      buttons.map((button) => {
        const style = getComputedStyle(button);
        const list = document.getElementById('contact-list').getBoundingClientRect();
        const box = button.getBoundingClientRect();
        return {
          background: style.backgroundColor,
          frame: [style.borderTopStyle, style.borderLeftStyle, style.borderRightStyle].join(' '),
          divider: `${style.borderBottomWidth} ${style.borderBottomStyle}`,
          textAlign: style.textAlign,
          fullWidth: Math.round(box.width) === Math.round(list.width),
          inside: box.right <= list.right + 0.5 && [...button.children].every((part) => part.getBoundingClientRect().right <= box.right + 0.5),
        };
      }),
    );
    for (const row of rows) {
      assert.deepEqual(row, { background: 'rgb(253, 253, 254)', frame: 'none none none', divider: '1px solid', textAlign: 'left', fullWidth: true, inside: true }, `${width}px`);
    }
    await page.hover('.contact-row');
    assert.equal(await page.$eval('.contact-row', (row) => getComputedStyle(row).backgroundColor), 'rgb(245, 247, 253)', `${width}px: hover as a message row`);
    await screenshot(page, `addressbook-${width}x${height}`);
    await assertClean(opened);
  }
});
