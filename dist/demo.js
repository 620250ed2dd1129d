// The sample mailbox of the browser preview: kept in local storage, no program needed.

const storageKey = 'corvalis-demo-v1';
const exampleDomain = 'example.org';

export const demoOwner = Object.freeze({ name: 'Lena', address: `lena.sommer@${exampleDomain}` });

export const demoFolders = Object.freeze([
  Object.freeze({ path: 'INBOX', name: 'Posteingang', type: 'inbox' }),
  Object.freeze({ path: 'Sent', name: 'Gesendet', type: 'sent' }),
  Object.freeze({ path: 'Drafts', name: 'Entwürfe', type: 'drafts' }),
  Object.freeze({ path: 'Archive', name: 'Archiv', type: 'archive' }),
  Object.freeze({ path: 'Trash', name: 'Papierkorb', type: 'trash' }),
]);

const gone = 'Diese Nachricht ist nicht mehr in diesem Ordner.';

const person = (name, local) => ({ name, address: `${local}@${exampleDomain}` });

const samples = [
  {
    id: '1', days: 0, time: '10:42', read: false, starred: true, label: 'Projekt',
    from: person('Jonas Weber', 'jonas.weber'),
    cc: [person('Mira Hoffmann', 'mira.hoffmann')],
    subject: 'Abstimmung zum Projektplan für März',
    body: 'Hallo Lena,\n\nich habe den Projektplan für März überarbeitet und die Meilensteine neu verteilt. Kannst du bis Donnerstag einen Blick darauf werfen? Mira ist in Kopie, weil sie die Testphase übernimmt.\n\nViele Grüße\nJonas',
    summary: 'Jonas bittet dich, den überarbeiteten Projektplan für März bis Donnerstag zu prüfen.',
  },
  {
    id: '2', days: 0, time: '09:18', read: false, starred: false, label: 'Projekt',
    from: person('Mira Hoffmann', 'mira.hoffmann'),
    subject: 'Testumgebung ist bereit',
    body: 'Hi Lena,\n\ndie Testumgebung läuft seit heute Morgen. Die Zugangsdaten liegen wie besprochen im Team-Ordner. Sag mir Bescheid, falls etwas fehlt.\n\nMira',
    summary: 'Mira meldet, dass die Testumgebung bereitsteht und die Zugangsdaten im Team-Ordner liegen.',
  },
  {
    id: '3', days: 0, time: '08:56', read: false, starred: false, label: 'Privat',
    from: person('Clara Sommer', 'clara.sommer'),
    subject: 'Geburtstag von Oma am Sonntag',
    body: 'Liebe Lena,\n\nwir treffen uns am Sonntag um 15 Uhr bei Oma. Bringst du den Kuchen mit? Ich kümmere mich um die Blumen.\n\nBis bald\nClara',
    summary: 'Clara fragt, ob du am Sonntag um 15 Uhr den Kuchen zu Omas Geburtstag mitbringst.',
  },
  {
    id: '4', days: 0, time: '08:30', read: true, starred: false, label: '',
    from: { name: 'Stadtwerke Lindenau', address: `kundenservice@${exampleDomain}` },
    subject: 'Ihr neuer Abschlag ab April',
    body: 'Guten Tag Frau Sommer,\n\nauf Grundlage Ihrer Jahresabrechnung beträgt Ihr monatlicher Abschlag ab April 58 Euro. Sie müssen nichts weiter tun.\n\nMit freundlichen Grüßen\nIhre Stadtwerke Lindenau',
    summary: 'Die Stadtwerke teilen mit, dass dein monatlicher Abschlag ab April 58 Euro beträgt.',
  },
  {
    id: '5', days: 0, time: '07:52', read: true, starred: true, label: 'Privat',
    from: person('Tobias Brandt', 'tobias.brandt'),
    subject: 'Re: Wanderung am Wochenende',
    body: 'Hey Lena,\n\nSamstag passt mir gut. Treffpunkt wie letztes Mal am Bahnhof um 9 Uhr? Ich bringe die Karte mit.\n\nTobias',
    summary: 'Tobias sagt für die Wanderung am Samstag zu und schlägt 9 Uhr am Bahnhof vor.',
  },
  {
    id: '6', days: 1, time: '16:24', read: true, starred: false, label: '',
    from: { name: 'Bücherei am Markt', address: `ausleihe@${exampleDomain}` },
    subject: 'Erinnerung: Rückgabe bis Freitag',
    body: 'Hallo Lena Sommer,\n\ndie Leihfrist für „Die Vermessung der Welt“ endet am Freitag. Sie können das Buch online einmal verlängern.\n\nIhre Bücherei am Markt',
    summary: 'Die Bücherei erinnert dich daran, dein Buch bis Freitag zurückzugeben oder zu verlängern.',
  },
  {
    id: '7', days: 1, time: '15:10', read: true, starred: false, label: 'Projekt',
    from: person('Jonas Weber', 'jonas.weber'),
    subject: 'Notizen aus dem Kundengespräch',
    body: 'Hallo Lena,\n\nanbei meine Notizen aus dem Gespräch mit dem Kunden. Die wichtigsten Punkte habe ich oben zusammengefasst.\n\nJonas',
    summary: 'Jonas schickt dir seine Notizen aus dem Kundengespräch als Anhang.',
    attachments: [{ id: '0', filename: 'Gesprächsnotizen.txt', size: 248, contentType: 'text/plain' }],
  },
  {
    id: '8', days: 1, time: '12:03', read: false, starred: false, label: '',
    from: { name: 'Paketdienst Flink', address: `versand@${exampleDomain}` },
    subject: 'Ihre Sendung kommt morgen',
    body: 'Guten Tag,\n\nIhre Sendung wird morgen zwischen 10 und 14 Uhr zugestellt. Falls Sie nicht zu Hause sind, geben wir das Paket bei Ihren Nachbarn ab.\n\nIhr Paketdienst Flink',
    summary: 'Der Paketdienst kündigt die Zustellung deiner Sendung für morgen zwischen 10 und 14 Uhr an.',
  },
  {
    id: '9', days: 1, time: '10:45', read: true, starred: false, label: '',
    from: person('Aylin Kaya', 'aylin.kaya'),
    subject: 'Rezept vom Samstag',
    body: 'Hallo Lena,\n\nhier wie versprochen das Rezept für den Linsensalat: Linsen, Frühlingszwiebeln, Feta, etwas Zitrone und viel Petersilie. Guten Appetit!\n\nAylin',
    summary: 'Aylin schickt dir das versprochene Rezept für den Linsensalat.',
  },
  {
    id: '10', days: 2, time: '18:22', read: true, starred: true, label: 'Privat',
    from: person('Clara Sommer', 'clara.sommer'),
    subject: 'Fotos vom Ausflug',
    body: 'Hallo Lena,\n\ndie Fotos vom Ausflug an den See sind fertig. Ich lade sie heute Abend in unser gemeinsames Album.\n\nClara',
    summary: 'Clara lädt die Fotos vom Ausflug an den See heute Abend in euer gemeinsames Album.',
  },
  {
    id: '11', days: 2, time: '11:05', read: true, starred: false, label: '',
    from: { name: 'Fitnessstudio Vital', address: `team@${exampleDomain}` },
    subject: 'Neue Kurse im Frühjahr',
    body: 'Hallo Lena,\n\nab April bieten wir neue Kurse an, darunter Yoga am Morgen und Rückenfit am Abend. Die Anmeldung ist ab sofort möglich.\n\nDein Team vom Fitnessstudio Vital',
    summary: 'Das Fitnessstudio stellt neue Frühjahrskurse vor, für die man sich ab sofort anmelden kann.',
  },
  {
    id: '12', days: 3, time: '14:32', read: true, starred: false, label: 'Projekt',
    from: person('Mira Hoffmann', 'mira.hoffmann'),
    subject: 'Protokoll der Teamrunde',
    body: 'Hallo zusammen,\n\nim Anhang der Wiki-Seite findet ihr das Protokoll der Teamrunde. Nächster Termin ist in zwei Wochen, gleiche Zeit.\n\nMira',
    summary: 'Mira teilt das Protokoll der Teamrunde mit; die nächste Runde ist in zwei Wochen.',
  },
];

const two = (number) => String(number).padStart(2, '0');

// RFC 3339 in local time with its own offset, as the program writes message dates.
function localDateText(date) {
  const offset = -date.getTimezoneOffset();
  const sign = offset < 0 ? '-' : '+';
  const hours = two(Math.floor(Math.abs(offset) / 60));
  const minutes = two(Math.abs(offset) % 60);
  return (
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}` +
    `T${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}${sign}${hours}:${minutes}`
  );
}

const messageKey = (id) => `<demo-${id}@${exampleDomain}>`;

export function createDemoMessages() {
  const owner = { ...demoOwner };
  const now = new Date();
  const messages = samples.map((sample) => {
    const [hours, minutes] = sample.time.split(':').map(Number);
    const date = new Date(now.getFullYear(), now.getMonth(), now.getDate() - sample.days, hours, minutes);
    return {
      id: sample.id,
      folder: 'INBOX',
      from: { ...sample.from },
      to: [{ ...owner }],
      cc: (sample.cc ?? []).map((entry) => ({ ...entry })),
      subject: sample.subject,
      body: sample.body,
      demoSummary: sample.summary,
      date: localDateText(date),
      read: sample.read,
      starred: sample.starred,
      label: sample.label,
      attachments: (sample.attachments ?? []).map((entry) => ({ ...entry })),
      messageId: messageKey(sample.id),
    };
  });
  const byId = (id) => messages.find((message) => message.id === id);

  const original = byId('4');
  const replyDate = new Date(Date.parse(original.date) + 25 * 60 * 1000);
  messages.push({
    ...structuredClone(original),
    id: '13',
    folder: 'Sent',
    from: { ...owner },
    to: [{ ...original.from }],
    cc: [],
    subject: `Re: ${original.subject}`,
    body: 'Guten Tag,\n\nvielen Dank für die Information. Der neue Abschlag passt so.\n\nFreundliche Grüße\nLena Sommer',
    demoSummary: 'Du bestätigst den Stadtwerken den neuen Abschlag.',
    date: localDateText(replyDate),
    read: true,
    starred: false,
    messageId: messageKey('13'),
    inReplyTo: original.messageId,
    references: [original.messageId],
  });
  messages.push({ ...structuredClone(byId('9')), id: '14', folder: 'Archive', read: true, subject: 'Linsensalat – das Rezept' });
  messages.push({ ...structuredClone(byId('11')), id: '15', folder: 'Trash', read: true, subject: 'Kursprogramm Frühjahr' });
  return messages;
}

function readStored() {
  try {
    const text = globalThis.localStorage?.getItem(storageKey);
    if (typeof text !== 'string') return null;
    const messages = JSON.parse(text);
    return Array.isArray(messages) && messages.every((message) => message && typeof message === 'object')
      ? messages
      : null;
  } catch {
    return null;
  }
}

function linksOf(message) {
  const links = [message.messageId, message.inReplyTo];
  if (Array.isArray(message.references)) links.push(...message.references);
  else if (typeof message.references === 'string') links.push(...message.references.split(/\s+/));
  return links.filter((link) => typeof link === 'string' && link !== '');
}

function recipientEntries(text) {
  return String(text ?? '')
    .split(',')
    .map((address) => address.trim())
    .filter((address) => address !== '')
    .map((address) => ({ name: '', address }));
}

export class DemoProvider {
  constructor() {
    this.demo = true;
    this.unified = false;
    this.account = { id: 'demo', name: demoOwner.name, email: demoOwner.address };
    this.loaded = null;
  }

  // Built at the first use, not with the provider: the program's own start screen shows none of
  // them, and building them (local dates included) is a good part of its start code.
  get messages() {
    if (!this.loaded) {
      const fresh = createDemoMessages();
      const sampleText = new Map(fresh.map((message) => [message.id, message]));
      this.loaded = readStored() ?? fresh;
      for (const message of this.loaded) {
        const sample = sampleText.get(message.id);
        if (sample && message.body === sample.body) message.demoSummary = sample.demoSummary;
        else delete message.demoSummary;
      }
    }
    return this.loaded;
  }

  store() {
    try {
      globalThis.localStorage?.setItem(storageKey, JSON.stringify(this.messages));
    } catch {
      // The preview keeps working in memory when the storage is full or blocked.
    }
  }

  inFolder(folder) {
    return this.messages.filter((message) => message.folder === folder);
  }

  async folders() {
    return demoFolders.map((folder) => ({
      ...folder,
      unread: this.inFolder(folder.path).filter((message) => !message.read).length,
    }));
  }

  async list(folder, _cursor = null, options = {}) {
    const rows = this.inFolder(folder).filter((message) => options?.unreadOnly !== true || !message.read);
    return { messages: structuredClone(rows), total: rows.length, next: null };
  }

  async get(folder, id) {
    const message = this.messages.find((candidate) => candidate.folder === folder && candidate.id === id);
    if (!message) throw new Error(gone);
    return structuredClone(message);
  }

  async thread(folder, id) {
    const start = this.messages.find((candidate) => candidate.folder === folder && candidate.id === id);
    if (!start) throw new Error(gone);
    const links = new Set(linksOf(start));
    const found = new Set([start]);
    const candidates = this.messages.filter((message) => message.folder !== 'Drafts' && message.folder !== 'Trash');
    let grew = true;
    while (grew) {
      grew = false;
      for (const message of candidates) {
        if (found.has(message)) continue;
        const own = linksOf(message);
        if (own.some((link) => links.has(link))) {
          found.add(message);
          for (const link of own) links.add(link);
          grew = true;
        }
      }
    }
    found.delete(start);
    const messages = [...found]
      .sort((a, b) => Date.parse(a.date) - Date.parse(b.date))
      .map((message) => ({ ...structuredClone(message), body: '' }));
    return { messages, partial: false };
  }

  async update(folder, ids, changes = {}) {
    const wanted = new Set(ids);
    for (const message of this.inFolder(folder)) {
      if (!wanted.has(message.id)) continue;
      if (typeof changes.read === 'boolean') message.read = changes.read;
      if (typeof changes.starred === 'boolean') message.starred = changes.starred;
    }
    this.store();
    return { ok: true };
  }

  async move(folder, ids, target) {
    const wanted = new Set(ids);
    for (const message of this.inFolder(folder)) {
      if (wanted.has(message.id)) message.folder = target;
    }
    this.store();
    return { ok: true };
  }

  async send(draft) {
    const id = crypto.randomUUID();
    this.messages.unshift({
      id,
      folder: 'Sent',
      from: { ...demoOwner },
      to: recipientEntries(draft?.to),
      cc: recipientEntries(draft?.cc),
      subject: String(draft?.subject ?? ''),
      body: String(draft?.body ?? ''),
      date: localDateText(new Date()),
      read: true,
      starred: false,
      label: '',
      attachments: [],
      messageId: `<${id}@${exampleDomain}>`,
    });
    this.store();
    return { demo: true };
  }

  async saveDraft(draft) {
    const id = typeof draft?.draftId === 'string' && draft.draftId !== '' ? draft.draftId : crypto.randomUUID();
    const whole = (text) => (String(text ?? '') === '' ? [] : [{ name: '', address: String(text) }]);
    const message = {
      id,
      folder: 'Drafts',
      from: { ...demoOwner },
      to: whole(draft?.to),
      cc: whole(draft?.cc),
      subject: String(draft?.subject ?? ''),
      body: String(draft?.body ?? ''),
      date: localDateText(new Date()),
      read: true,
      starred: false,
      label: '',
      attachments: [],
    };
    const index = this.messages.findIndex((candidate) => candidate.id === id);
    if (index >= 0) this.messages[index] = message;
    else this.messages.unshift(message);
    this.store();
    return { id };
  }

  async attachment() {
    const note =
      'Gesprächsnotizen (Beispiel)\n\n' +
      '1. Der Kunde wünscht einen Zwischenstand bis Ende des Monats.\n' +
      '2. Die Testphase beginnt nach der Abnahme des Entwurfs.\n' +
      '3. Das nächste Gespräch findet in zwei Wochen statt.\n';
    return new Blob([note], { type: 'text/plain' });
  }

  async contacts(query) {
    const needle = String(query ?? '').toLowerCase();
    const own = demoOwner.address.toLowerCase();
    const found = new Map();
    for (const message of this.messages) {
      if (['Drafts', 'Trash', 'Junk', 'Spam'].includes(message.folder)) continue;
      const outgoing = message.folder === 'Sent' || String(message.from?.address ?? '').toLowerCase() === own;
      const entries = outgoing
        ? [...(message.to ?? []), ...(message.cc ?? [])]
        : [message.from, ...(Array.isArray(message.replyTo) ? message.replyTo : [])];
      for (const entry of entries) {
        const address = String(entry?.address ?? '').toLowerCase();
        if (address === '' || address === own) continue;
        if (!`${entry.name ?? ''} ${entry.address}`.toLowerCase().includes(needle)) continue;
        found.set(address, { name: entry.name ?? '', address: entry.address });
      }
    }
    return { contacts: [...found.values()].slice(0, 8), available: true, partial: false };
  }
}
