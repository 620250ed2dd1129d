// The composer's text parsers and the quoted-history split, as tables of exact results.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  insertRecipient,
  normalizeRecipients,
  recipientAddress,
  recipientAt,
  recipientParts,
} from '../../dist/recipients.js';
import { formatMail, personalizeReply } from '../../dist/formatting.js';
import { quotedHistory, splitQuotedText } from '../../dist/conversation.js';
import { composeDraft } from '../../dist/composer.js';
import { parseKnownSenders } from '../../dist/mail-display.js';
import { validMailDisplayValues } from '../../dist/mail-display-preferences.js';

const texts = (value) => recipientParts(value).map((part) => part.text);

test('recipient parts split at commas and semicolons outside quotes and angle brackets', () => {
  const cases = [
    ['"Berg, Anna" <anna@example.org>; ben@example.org', ['"Berg, Anna" <anna@example.org>', ' ben@example.org']],
    ['"Anna \\"Nano\\", B" <a@example.org>, b@example.org', ['"Anna \\"Nano\\", B" <a@example.org>', ' b@example.org']],
    ['<a,b@example.org>, c@example.org', ['<a,b@example.org>', ' c@example.org']],
    ['a@example.org,', ['a@example.org', '']],
    ['', ['']],
    ['a@example.org , ; b@example.org', ['a@example.org ', ' ', ' b@example.org']],
    ['"offen, ohne Ende', ['"offen, ohne Ende']],
  ];
  for (const [input, expected] of cases) assert.deepEqual(texts(input), expected, input);
  assert.deepEqual(recipientParts('a@example.org, b'), [
    { start: 0, end: 13, text: 'a@example.org' },
    { start: 14, end: 16, text: ' b' },
  ]);
});

test('the part at the cursor, the address of a part and the sent form', () => {
  const text = 'a@example.org, be';
  assert.equal(recipientAt(text, 3).text, 'a@example.org');
  assert.equal(recipientAt(text, 13).text, 'a@example.org', 'a cursor on the separator belongs to the part before');
  assert.equal(recipientAt(text, 14).text, ' be');
  assert.equal(recipientAt(text).text, ' be');
  assert.equal(recipientAt(text, 99).text, ' be');

  const addresses = [
    ['Anna Berg <ANNA@Example.org>', 'anna@example.org'],
    ['  Ben@Example.org ', 'ben@example.org'],
    ['a <b <c@example.org>', 'c@example.org'],
    ['<>', '<>'],
    ['"x" < d@example.org >', 'd@example.org'],
  ];
  for (const [input, expected] of addresses) assert.equal(recipientAddress(input), expected, input);

  assert.equal(normalizeRecipients('a@example.org ,  ; b@example.org'), 'a@example.org, b@example.org');
  assert.equal(normalizeRecipients(' "Berg, Anna" <a@example.org> ;'), '"Berg, Anna" <a@example.org>');
  assert.equal(normalizeRecipients(' , ; '), '');
});

test('inserting a chosen contact replaces what was typed and keeps what follows', () => {
  const anna = { name: 'Anna Berg', address: 'anna@example.org' };
  const cases = [
    ['an', 2, anna, '"Anna Berg" <anna@example.org>'],
    ['a@example.org,an', 16, { name: '', address: 'anna@example.org' }, 'a@example.org, anna@example.org'],
    ['a@example.org, an', 17, anna, 'a@example.org, "Anna Berg" <anna@example.org>'],
    ['an, c@example.org', 1, anna, '"Anna Berg" <anna@example.org>, c@example.org'],
    ['x', 1, { name: 'Berg "A" \\ B', address: 'b@example.org' }, '"Berg \\"A\\" \\\\ B" <b@example.org>'],
    ['x', 1, { name: '\tAnna\r\nBerg ', address: 'anna@example.org' }, '"Anna  Berg" <anna@example.org>'],
    ['a@example.org;\n', 15, anna, 'a@example.org; "Anna Berg" <anna@example.org>'],
  ];
  for (const [text, cursor, contact, expected] of cases) {
    const result = insertRecipient(text, cursor, contact);
    assert.equal(result.text, expected, `${JSON.stringify(text)} at ${cursor}`);
    const inserted = expected.slice(0, result.cursor);
    assert.ok(inserted.endsWith(contact.address) || inserted.endsWith(`<${contact.address}>`), 'the cursor stands after the mailbox');
  }
});

const p = (inner) => `<p style="margin:0 0 1em">${inner}</p>`;

test('formatMail turns the light markup into exactly the allowed blocks', () => {
  const quote = '<blockquote style="margin:0 0 0 1em;border-left:2px solid #ccc;padding-left:1em">';
  const cases = [
    ['1) eins\n2) zwei', '<ol start="1"><li>eins</li><li>zwei</li></ol>'],
    ['0. null\n5. fünf', '<ol><li>null</li><li>fünf</li></ol>'],
    ['7. sieben\n1. eins', '<ol start="7"><li>sieben</li><li>eins</li></ol>'],
    ['- a\n1. b', '<ul><li>a</li></ul><ol start="1"><li>b</li></ol>'],
    ['* a\n+ b\n• c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
    ['1. a\n\n2. b', '<ol start="1"><li>a</li></ol><ol start="2"><li>b</li></ol>'],
    ['- a\nText', '<ul><li>a</li></ul>' + p('Text')],
    ['Text\n- a', p('Text') + '<ul><li>a</li></ul>'],
    ['a\nb\n\nc', p('a<br>b') + p('c')],
    ['Zeile\r\nzwei\rdrei', p('Zeile<br>zwei<br>drei')],
    ['## Titel\nText', '<h2>Titel</h2>' + p('Text')],
    ['####### sieben', p('####### sieben')],
    ['#ohne', p('#ohne')],
    ['> zitiert\n>eng', `${quote}zitiert</blockquote>${quote}eng</blockquote>`],
    [' > eingerückt', p(' &gt; eingerückt')],
    ['Text\n```js\n<b>x</b>\n  y\n```\nweiter', p('Text') + '<pre>&lt;b&gt;x&lt;/b&gt;\n  y</pre>' + p('weiter')],
    ['```\n# kein Titel\n- keine Liste', '<pre># kein Titel\n- keine Liste</pre>'],
    ['<script>alert(1)</script>', p('&lt;script&gt;alert(1)&lt;/script&gt;')],
    ['ein **fettes** Wort', p('ein <strong>fettes</strong> Wort')],
    ['__fett__ und **a** b **c**', p('<strong>fett</strong> und <strong>a</strong> b <strong>c</strong>')],
    ['anna_maria_berg', p('anna<em>maria</em>berg')],
    ['*schräg* und _auch_', p('<em>schräg</em> und <em>auch</em>')],
    ['`a*b*` und ``x``', p('<code>a*b*</code> und <code>x</code>')],
    ['``x`y`` bleibt', p('``x`y`` bleibt')],
    ['Code: `<i>`', p('Code: <code>&lt;i&gt;</code>')],
    ['**<b>** & "q" \'s\'', p('<strong>&lt;b&gt;</strong> &amp; &quot;q&quot; &#39;s&#39;')],
    ['**nicht zu', p('**nicht zu')],
    ['[Link](javascript:alert(1)) ![Bild](https://example.org/x.png)', p('[Link](javascript:alert(1)) ![Bild](https://example.org/x.png)')],
    ['', ''],
    ['\n\n', ''],
  ];
  for (const [input, expected] of cases) assert.equal(formatMail(input), expected, JSON.stringify(input));
  assert.equal(formatMail(), '');
});

test('formatMail never writes an element or attribute outside its set, whatever the text', () => {
  const allowed = new Map([
    ['p', ['style']], ['br', []], ['ul', []], ['ol', ['start']], ['li', []], ['blockquote', ['style']],
    ['pre', []], ['code', []], ['strong', []], ['em', []],
    ...[1, 2, 3, 4, 5, 6].map((level) => [`h${level}`, []]),
  ]);
  const alphabet = ['*', '_', '`', '#', '>', '<', '"', "'", '&', '-', '1', '.', ')', ' ', '\n', '\r', 'a', '=', '/', '•', '```'];
  let seed = 20240301;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  for (let round = 0; round < 400; round += 1) {
    let text = '';
    const length = Math.floor(random() * 60);
    for (let index = 0; index < length; index += 1) text += alphabet[Math.floor(random() * alphabet.length)];
    const html = formatMail(text);
    for (const [, name, attributes] of html.matchAll(/<\/?([a-z0-9]+)([^>]*)>/g)) {
      assert.ok(allowed.has(name), `${name} from ${JSON.stringify(text)}`);
      for (const [, attribute] of attributes.matchAll(/\s([a-z-]+)=/g)) {
        assert.ok(allowed.get(name).includes(attribute), `${name} ${attribute} from ${JSON.stringify(text)}`);
      }
    }
    // Every "<" and ">" that is no tag of ours arrives escaped.
    assert.equal(html.replace(/<\/?[a-z0-9]+(\s[^>]*)?>/g, '').match(/[<>]/), null, JSON.stringify(text));
  }
});

test('personalizeReply fills only a placeholder that closes the text', () => {
  const cases = [
    ['Viele Grüße\n[Ihr Name]', 'Anna Berg', 'Viele Grüße\nAnna Berg'],
    ['Grüße\n**[Dein Name]**  \n', ' Anna ', 'Grüße\n**Anna**  \n'],
    ['Grüße\n__[Vorname Nachname]__', 'Anna', 'Grüße\n__Anna__'],
    ['Grüße [your FULL name]', 'Anna', 'Grüße Anna'],
    ['[Ihr Name] schreibt', 'Anna', '[Ihr Name] schreibt'],
    ['[Ihr Name] und [Ihr vollständiger Name]', 'Anna', '[Ihr Name] und Anna'],
    ['Grüße\n[Ihr Name]**!', 'Anna', 'Grüße\n[Ihr Name]**!'],
    ['Grüße\n[Ihr Name]', '   ', 'Grüße\n[Ihr Name]'],
    ['Grüße\n[Ihr Name]', '$& $1', 'Grüße\n$& $1'],
  ];
  for (const [text, name, expected] of cases) assert.equal(personalizeReply(text, name), expected, JSON.stringify([text, name]));
  assert.equal(personalizeReply(), '');
});

test('the quoted history splits at reply headers, separators and header blocks', () => {
  const cases = [
    {
      name: 'German reply header followed by quoted lines to the end',
      body: 'Hallo Anna,\n\ndanke!\n\nAm 01.02.2024 um 10:00 schrieb Anna <a@example.org>:\n> alt\n>\n> text\n',
      text: 'Hallo Anna,\n\ndanke!',
      quoted: 'Am 01.02.2024 um 10:00 schrieb Anna <a@example.org>:\n> alt\n>\n> text\n',
    },
    {
      name: 'a reply header wrapped over three lines',
      body: 'Gern.\nAm Montag, 1. Januar 2024 um 10:00\nschrieb Anna Berg\n<a@example.org>:\n\n> alt',
      text: 'Gern.',
      quoted: 'Am Montag, 1. Januar 2024 um 10:00\nschrieb Anna Berg\n<a@example.org>:\n\n> alt',
    },
    {
      name: 'English reply header',
      body: 'Sure.\r\n\r\nOn Mon, Jan 1, 2024, Anna wrote:\r\n> old',
      text: 'Sure.',
      quoted: 'On Mon, Jan 1, 2024, Anna wrote:\n> old',
    },
    {
      name: 'an unquoted answer below the quote keeps everything visible',
      body: 'Hallo\nAm 1.2. schrieb Anna:\n> alt\nMeine Antwort darunter',
      text: 'Hallo\nAm 1.2. schrieb Anna:\n> alt\nMeine Antwort darunter',
      quoted: '',
    },
    {
      name: 'a reply header without quoted lines within seven lines',
      body: 'Hallo\nAm 1.2. schrieb Anna:\n1\n2\n3\n4\n5\n6\n7\n> spät',
      text: 'Hallo\nAm 1.2. schrieb Anna:\n1\n2\n3\n4\n5\n6\n7\n> spät',
      quoted: '',
    },
    {
      name: 'a rule above an Outlook header block moves with it',
      body: 'Danke!\n\n________________________________\nVon: Anna Berg\nGesendet: Montag, 1. Januar 2024 10:00\nAn: Ben\nBetreff: Test\n\nalter Text',
      text: 'Danke!',
      quoted: '________________________________\nVon: Anna Berg\nGesendet: Montag, 1. Januar 2024 10:00\nAn: Ben\nBetreff: Test\n\nalter Text',
    },
    {
      name: 'header labels in double asterisks',
      body: 'Hi\n**Von:** Anna\n**Gesendet:** heute\n**An:** Ben\n**Betreff:** Test\nalt',
      text: 'Hi',
      quoted: '**Von:** Anna\n**Gesendet:** heute\n**An:** Ben\n**Betreff:** Test\nalt',
    },
    {
      name: 'a quoted header block',
      body: 'Hi\n> From: Anna\n> Date: today\n> To: Ben\n> Subject: Test\n> old',
      text: 'Hi',
      quoted: '> From: Anna\n> Date: today\n> To: Ben\n> Subject: Test\n> old',
    },
    {
      name: 'a header block missing its subject line',
      body: 'Hi\nVon: Anna\nGesendet: heute\nAn: Ben\nalt',
      text: 'Hi\nVon: Anna\nGesendet: heute\nAn: Ben\nalt',
      quoted: '',
    },
    {
      name: 'an original-message separator',
      body: 'Siehe unten.\n-----Original Message-----\nFrom: x',
      text: 'Siehe unten.',
      quoted: '-----Original Message-----\nFrom: x',
    },
    {
      name: 'a body that is only a forwarded block stays unchanged',
      body: '\n\n---------- Weitergeleitete Nachricht ----------\nVon: a@example.org\nBetreff: Test\n\nText',
      text: '\n\n---------- Weitergeleitete Nachricht ----------\nVon: a@example.org\nBetreff: Test\n\nText',
      quoted: '',
    },
    {
      name: 'a quote marker only on the first line',
      body: '> Am 1.2. schrieb Anna:\n> alt',
      text: '> Am 1.2. schrieb Anna:\n> alt',
      quoted: '',
    },
  ];
  for (const { name, body, text, quoted } of cases) assert.deepEqual(splitQuotedText(body), { text, quoted }, name);
  assert.deepEqual(splitQuotedText(), { text: '', quoted: '' });
});

test('the quoted history block escapes its text and is empty without one', () => {
  assert.equal(quotedHistory(''), '');
  assert.equal(
    quotedHistory('> <b>alt</b>'),
    '<details class="thread-quote"><summary>Zitierten Verlauf anzeigen</summary><div class="thread-text">&gt; &lt;b&gt;alt&lt;/b&gt;</div></details>',
  );
});

test('the draft a composer opens with: reply, reply to all, forward, draft and new', () => {
  const message = {
    from: { name: 'Anna Berg', address: 'anna@example.org' },
    to: [{ name: '', address: 'me@example.org' }, { name: 'Lu', address: 'lu@example.org' }],
    cc: [{ name: '', address: 'max@example.org' }],
    subject: 'Termin',
    date: '2024-03-05T12:00:00Z',
    body: 'Zeile eins\r\nZeile zwei',
  };
  assert.deepEqual(composeDraft('reply', message, 'Me@Example.org', false), {
    to: 'anna@example.org',
    cc: '',
    subject: 'Re: Termin',
    body: '\n\nAm 05.03.24 schrieb Anna Berg:\n> Zeile eins\n> Zeile zwei',
  });
  assert.deepEqual(composeDraft('replyAll', message, 'me@example.org', false), {
    to: 'anna@example.org, lu@example.org',
    cc: 'max@example.org',
    subject: 'Re: Termin',
    body: '\n\nAm 05.03.24 schrieb Anna Berg:\n> Zeile eins\n> Zeile zwei',
  });
  assert.deepEqual(composeDraft('forward', { ...message, subject: 'WG: Termin' }, 'me@example.org', false), {
    to: '',
    cc: '',
    subject: 'WG: Termin',
    body: '\n\n---------- Weitergeleitete Nachricht ----------\nVon: anna@example.org\nBetreff: WG: Termin\n\nZeile eins\r\nZeile zwei',
  });
  const nameless = { ...message, from: { name: '', address: 'anna@example.org' }, body: undefined };
  assert.equal(composeDraft('reply', nameless, 'me@example.org', false).body, '\n\nAm 05.03.24 schrieb anna@example.org:\n> ');
  assert.deepEqual(composeDraft('reply', message, 'me@example.org', true), {
    to: 'me@example.org, lu@example.org',
    cc: 'max@example.org',
    subject: 'Termin',
    body: 'Zeile eins\r\nZeile zwei',
  });
  assert.deepEqual(composeDraft('new', null, 'me@example.org', false), { to: '', cc: '', subject: '', body: '' });
});

test('known senders typed in the settings: split, lower-cased, at most 200 valid addresses', () => {
  assert.deepEqual(parseKnownSenders('Anna@Example.org; anna@example.ORG,\n ben@example.org  '), ['anna@example.org', 'ben@example.org']);
  assert.deepEqual(parseKnownSenders(''), []);
  assert.equal(parseKnownSenders('ohne-at-zeichen'), null);
  assert.equal(parseKnownSenders('a@b@c'), null);
  assert.equal(parseKnownSenders(`${'x'.repeat(250)}@example.org`), null);
  const many = Array.from({ length: 201 }, (_, index) => `p${index}@example.org`);
  assert.equal(parseKnownSenders(many.join('\n')), null);
  assert.equal(parseKnownSenders(many.slice(0, 200).join(',')).length, 200);
});

test('display preferences keep only valid keys, each checked on its own', () => {
  assert.deepEqual(
    validMailDisplayValues({
      mailDisplay: 'html',
      mailUnknownDisplay: 'HTML',
      mailRemoteImages: 'known',
      mailHtmlLinks: 'true',
      mailSenderDetails: true,
      mailKnownContacts: 0,
      mailKnownOwn: false,
      mailKnownSenders: ['a@example.org'],
      other: 1,
    }),
    { mailDisplay: 'html', mailRemoteImages: 'known', mailSenderDetails: true, mailKnownOwn: false, mailKnownSenders: ['a@example.org'] },
  );
  assert.deepEqual(validMailDisplayValues({ mailKnownSenders: ['a@example.org', 'kein'] }), {});
  assert.deepEqual(validMailDisplayValues({ mailKnownSenders: Array(201).fill('a@example.org') }), {});
  assert.deepEqual(validMailDisplayValues(null), {});
  assert.deepEqual(validMailDisplayValues(['mailDisplay']), {});
});
