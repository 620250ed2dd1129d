// Thunderbird's "Export for Mobile" QR codes, format version 1: each code a JSON array of the
// format version, its position in the export and pairs of incoming server and identity groups.
// Everything in a code is outside input: every field is checked before it becomes an account.

const maxCodeCharacters = 20000;
const maxTotal = 100;
const maxAccounts = 50;

const incomplete = 'Unvollständige Kontodaten.';
const badNumber = 'Ungültige Kontoangabe.';
const badText = 'Ungültiger Text in den Kontodaten.';

// A sentence of a server or identity that cannot be taken; it becomes a warning, not a failure
// of the whole code.
class Refusal extends Error {}

const refuse = (sentence) => {
  throw new Refusal(sentence);
};

function integer(value, min, max) {
  if (typeof value !== 'number' || !Number.isInteger(value) || value < min || value > max) refuse(badNumber);
  return value;
}

const counter = (value) => integer(value, 0, 2147483647);

function text(value, limit, optional = false) {
  if (optional && (value === undefined || value === null)) return '';
  if (typeof value !== 'string' || /[\u0000-\u001f\u007f]/u.test(value) || [...value].length > limit) refuse(badText);
  return value;
}

function needArray(value, length) {
  if (!Array.isArray(value) || value.length < length) refuse(incomplete);
  return value;
}

function validHost(host) {
  return host !== '' && /^[\x21-\x7e]+$/.test(host) && !/[/\\:@?#]/.test(host);
}

// One server of the export; `incoming` tells an IMAP/POP3 server from an SMTP one.
function readServer(raw, incoming) {
  const server = needArray(raw, 1);
  const protocol = counter(server[0]);
  if (incoming ? protocol !== 0 && protocol !== 1 : protocol !== 0) refuse('Unbekanntes Mailprotokoll');
  needArray(server, 6);
  const host = text(server[1], 253);
  const port = integer(server[2], 1, 65535);
  const security = counter(server[3]);
  const authentication = counter(server[4]);
  const username = text(server[5], 500);
  const name = incoming ? text(server[6], 200, true) : '';
  const password = text(server[incoming ? 7 : 6], 4096, true);
  if (!validHost(host)) refuse('Ungültiger Mailserver.');
  if (protocol === 1) refuse('POP3 wird von Quillmarch nicht unterstützt');
  if (authentication !== 1) {
    refuse(authentication === 6 ? 'OAuth-Konto: bitte über die Anmeldung des Mailanbieters verbinden' : 'Diese Anmeldemethode wird nicht unterstützt');
  }
  if (username === '') refuse('Benutzername fehlt.');
  if (incoming && security !== 3) refuse('Das IMAP-Konto benötigt eine direkte TLS-Verbindung');
  if (!incoming && !((security === 3 && port === 465) || (security === 2 && port === 587))) {
    refuse('SMTP benötigt TLS auf Port 465 oder STARTTLS auf Port 587');
  }
  return { host, port, username, password, name };
}

function readIdentity(raw) {
  const identity = needArray(raw, 2);
  const email = text(identity[0], 254);
  const name = text(identity[1], 200);
  if (!/^[^\s@<>]+@[^\s@<>]+$/u.test(email) || !/^[\x21-\x7e]+$/.test(email)) refuse('Ungültige Absenderadresse.');
  return { email, name };
}

// One account: its configurations (one per usable identity) and its notes.
function readAccount(rawIncoming, rawGroups) {
  const incoming = readServer(rawIncoming, true);
  const groups = needArray(rawGroups, 1);
  const identities = [];
  const notes = [];
  for (const rawGroup of groups) {
    try {
      const group = needArray(rawGroup, 2);
      const outgoing = readServer(group[0], false);
      for (const rawIdentity of group.slice(1)) {
        try {
          const identity = readIdentity(rawIdentity);
          identities.push({
            name: identity.name,
            email: identity.email,
            username: incoming.username,
            password: incoming.password,
            imapHost: incoming.host,
            imapPort: incoming.port,
            smtpHost: outgoing.host,
            smtpPort: outgoing.port,
            smtpUsername: outgoing.username,
            smtpPassword: outgoing.password,
          });
        } catch (failure) {
          if (!(failure instanceof Refusal)) throw failure;
          notes.push(failure.message);
        }
      }
    } catch (failure) {
      if (!(failure instanceof Refusal)) throw failure;
      notes.push(failure.message);
    }
  }
  if (identities.length === 0) refuse(notes[0] ?? 'Keine unterstützte Absenderadresse gefunden.');
  return { account: { label: incoming.name || identities[0].email, identities }, partial: notes.length > 0 };
}

// The text of one QR code: { number, total, accounts, warnings }, or a German sentence thrown.
export function parseThunderbirdQR(code) {
  if (typeof code !== 'string' || code.length > maxCodeCharacters) throw new Error('Der QR-Code ist zu groß.');
  let value;
  try {
    value = JSON.parse(code);
  } catch {
    throw new Error('Kein Thunderbird-Export erkannt.');
  }
  if (!Array.isArray(value) || value.length < 4) throw new Error(incomplete);
  if (value[0] !== 1) throw new Error('Diese Thunderbird-QR-Version wird nicht unterstützt.');
  if (value.length % 2 !== 0) throw new Error('Unvollständiger Thunderbird-Export.');
  let number;
  let total;
  try {
    const sequence = needArray(value[1], 2);
    total = integer(sequence[1], 1, maxTotal);
    number = integer(sequence[0], 1, total);
  } catch (failure) {
    throw new Error(failure.message);
  }
  const accounts = [];
  const warnings = [];
  for (let index = 2; index < value.length; index += 2) {
    try {
      const { account, partial } = readAccount(value[index], value[index + 1]);
      accounts.push(account);
      if (partial) warnings.push('Einige Absender dieses Kontos konnten nicht übernommen werden.');
    } catch (failure) {
      if (!(failure instanceof Refusal)) throw failure;
      warnings.push(failure.message);
    }
  }
  return { number, total, accounts, warnings };
}

// The codes of one export, collected in any order.
export class ThunderbirdExport {
  #codes = new Map();
  #total = null;

  // True for a new code, false for the same code read again; a German sentence thrown otherwise.
  add(code) {
    const parsed = parseThunderbirdQR(code);
    if (this.#total !== null && this.#total !== parsed.total) {
      throw new Error('Die QR-Codes gehören zu unterschiedlichen Exporten. Bitte neu beginnen.');
    }
    const known = this.#codes.get(parsed.number);
    if (known) {
      if (known.text !== code) throw new Error('Für diese Position wurde ein anderer QR-Code erkannt. Bitte neu beginnen.');
      return false;
    }
    if (this.accounts.length + parsed.accounts.length > maxAccounts) throw new Error('Höchstens 50 Konten pro Import.');
    this.#codes.set(parsed.number, { text: code, parsed });
    this.#total = parsed.total;
    return true;
  }

  clear() {
    this.#codes.clear();
    this.#total = null;
  }

  get total() {
    return this.#total;
  }

  get ordered() {
    return [...this.#codes.entries()].sort((a, b) => a[0] - b[0]).map(([, entry]) => entry.parsed);
  }

  get accounts() {
    return this.ordered.flatMap((code) => code.accounts);
  }

  get warnings() {
    return this.ordered.flatMap((code) => code.warnings);
  }

  get complete() {
    return this.#total !== null && this.#codes.size === this.#total;
  }
}
