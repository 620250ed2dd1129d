// Contact files for the address book, read in the page: a JSON array, vCard 3.0/4.0 or CSV. The
// backend gets a clean list; it adds only addresses that are not in the book yet.

const maxCharacters = 5000000;
const maxContacts = 10000;

const fail = (sentence) => {
  throw new Error(sentence);
};

const asText = (value) => (typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean' ? String(value) : '');

function fromJson(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    // The engine's own message is English and differs between web views.
    fail('Die Kontaktdatei enthält kein gültiges JSON.');
  }
  if (!Array.isArray(value)) fail('Die Kontaktdatei enthält kein gültiges JSON.');
  return value.map((entry) => {
    const record = entry !== null && typeof entry === 'object' ? entry : {};
    return { name: asText(record.name), email: asText(record.email), phone: asText(record.phone), notes: asText(record.notes) };
  });
}

const vcardEscapes = { n: '\n', N: '\n', ',': ',', ';': ';', '\\': '\\' };

function fromVcard(text) {
  const unfolded = text.replace(/(?:\r\n|\n|\r)[ \t]/g, '');
  const cards = unfolded.split(/BEGIN:VCARD(?:\r\n|\n|\r)/i).slice(1);
  const contacts = [];
  for (const card of cards) {
    const lines = card.split(/\r\n|\n|\r/);
    const end = lines.findIndex((line) => /^END:VCARD\s*$/i.test(line));
    if (end < 0) fail('Unvollständige vCard.');
    const properties = new Map();
    for (const line of lines.slice(0, end)) {
      const colon = line.indexOf(':');
      if (colon < 0) continue;
      const key = line.slice(0, colon);
      if (/ENCODING=QUOTED-PRINTABLE/i.test(key)) fail('Bitte Kontakte als vCard 3.0/4.0 oder UTF-8-CSV exportieren.');
      const base = key.split(';')[0];
      const name = base.slice(base.lastIndexOf('.') + 1).toUpperCase();
      const value = line.slice(colon + 1).replace(/\\([nN,;\\])/g, (_, character) => vcardEscapes[character]);
      if (!properties.has(name)) properties.set(name, []);
      properties.get(name).push(value);
    }
    const first = (name) => properties.get(name)?.[0] ?? '';
    for (const email of properties.get('EMAIL') ?? []) {
      contacts.push({ name: first('FN'), email, phone: first('TEL'), notes: first('NOTE') });
    }
  }
  return contacts;
}

// More semicolons than commas outside quotes on the first line: ";" separates.
function separatorOf(text) {
  let quoted = false;
  let semicolons = 0;
  let commas = 0;
  for (const character of text) {
    if (character === '"') quoted = !quoted;
    else if (!quoted && (character === '\n' || character === '\r')) break;
    else if (!quoted && character === ';') semicolons += 1;
    else if (!quoted && character === ',') commas += 1;
  }
  return semicolons > commas ? ';' : ',';
}

function csvRows(text, separator) {
  const rows = [];
  let row = [];
  let field = '';
  let started = false; // the field has text (or was quoted)
  let quoted = false;
  const endField = () => {
    row.push(field);
    field = '';
    started = false;
  };
  const endRow = () => {
    endField();
    if (row.some((cell) => cell !== '')) rows.push(row);
    row = [];
  };
  for (let index = 0; index < text.length; index += 1) {
    const character = text[index];
    if (quoted) {
      if (character === '"') {
        if (text[index + 1] === '"') {
          field += '"';
          index += 1;
        } else quoted = false;
      } else field += character;
    } else if (character === '"') {
      if (started) fail('Ungültige CSV-Anführungszeichen.');
      quoted = true;
      started = true;
    } else if (character === separator) endField();
    else if (character === '\r') {
      if (text[index + 1] === '\n') index += 1;
      endRow();
    } else if (character === '\n') endRow();
    else {
      field += character;
      started = true;
    }
  }
  if (quoted) fail('Die CSV-Datei enthält ein nicht geschlossenes Textfeld.');
  if (started || row.length > 0) endRow();
  return rows;
}

const headings = {
  email: ['email', 'e-mail', 'e-mail address', 'email address', 'e-mail-adresse', 'e-mail 1 - value'],
  name: ['name', 'full name', 'display name', 'anzeigename'],
  first: ['first name', 'vorname', 'given name'],
  last: ['last name', 'nachname', 'family name'],
  phone: ['phone', 'telefon', 'mobile phone', 'phone 1 - value'],
  notes: ['notes', 'notizen'],
};

function fromCsv(text) {
  const [head = [], ...rows] = csvRows(text, separatorOf(text));
  const names = head.map((cell) => cell.trim().toLowerCase());
  const column = (kind) => names.findIndex((name) => headings[kind].includes(name));
  const columns = Object.fromEntries(Object.keys(headings).map((kind) => [kind, column(kind)]));
  if (columns.email < 0) fail('Die CSV-Datei braucht eine Spalte Email oder E-Mail-Adresse.');
  const cell = (row, kind) => (columns[kind] >= 0 ? (row[columns[kind]] ?? '') : '');
  return rows.map((row) => {
    let name = cell(row, 'name');
    if (name === '') name = [cell(row, 'first'), cell(row, 'last')].filter((part) => part !== '').join(' ');
    return { name, email: cell(row, 'email'), phone: cell(row, 'phone'), notes: cell(row, 'notes') };
  });
}

const validAddress = /^[^\s@]+@[^\s@]+\.[^\s@]+$/u;

// The contacts of an import file, each with a fresh id; a German sentence thrown otherwise.
export function parseContacts(input) {
  let text = String(input ?? '');
  if (text.length > maxCharacters) fail('Kontaktdatei ist zu groß (höchstens 5 MB).');
  if (text.startsWith('\ufeff')) text = text.slice(1);
  let raw;
  if (text.trim().startsWith('[')) raw = fromJson(text);
  else if (/^BEGIN:VCARD/im.test(text)) raw = fromVcard(text);
  else raw = fromCsv(text);
  if (raw.length > maxContacts) fail('Bitte höchstens 10.000 Kontakte importieren.');
  const seen = new Set();
  const contacts = [];
  for (const entry of raw) {
    const email = entry.email.trim();
    if (email === '') continue;
    if (!validAddress.test(email)) fail('Ungültige E-Mail-Adresse in der Kontaktdatei.');
    const key = email.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    contacts.push({ id: crypto.randomUUID(), name: entry.name.trim(), email, phone: entry.phone, notes: entry.notes });
  }
  return contacts;
}
