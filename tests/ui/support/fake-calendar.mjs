// The calendar side of the fake command side (fake-native.mjs): calendar.json, the connected
// calendars with the servers behind them, the expansion into occurrences, the import and the
// default calendar, answering with the native sentences.
//
// Occurrences carry local wall-clock texts (the program writes RFC 3339 texts in the event's
// zone; both read the same in a page whose zone is the event's). Recurrence knows FREQ with
// INTERVAL and COUNT, which is what the page tests use.
const copy = (value) => structuredClone(value);
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const dayMs = 86400000;

// Wall-clock texts as UTC-based numbers: arithmetic on the clock face only.
function wall(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(String(text ?? ''));
  if (!match) return null;
  const [, year, month, day, hour, minute] = match.map(Number);
  return Date.UTC(year, month - 1, day, hour, minute);
}

function wallText(value) {
  return new Date(value).toISOString().slice(0, 16);
}

function stepped(value, freq, count) {
  const date = new Date(value);
  if (freq === 'DAILY') date.setUTCDate(date.getUTCDate() + count);
  else if (freq === 'WEEKLY') date.setUTCDate(date.getUTCDate() + 7 * count);
  else if (freq === 'MONTHLY') date.setUTCMonth(date.getUTCMonth() + count);
  else date.setUTCFullYear(date.getUTCFullYear() + count);
  return date.getTime();
}

function instances(event, from, to) {
  const start = wall(event.start);
  const rule = String(event.rrule ?? '').trim();
  if (!rule) return [start];
  const parts = Object.fromEntries(rule.split(';').map((part) => part.split('=')));
  const freq = parts.FREQ;
  if (!['DAILY', 'WEEKLY', 'MONTHLY', 'YEARLY'].includes(freq)) throw 'Ungültige Wiederholungsregel.';
  const interval = Number(parts.INTERVAL ?? 1);
  const count = parts.COUNT === undefined ? Infinity : Number(parts.COUNT);
  const found = [];
  for (let index = 0; index < count && index < 5000; index += 1) {
    const at = stepped(start, freq, index * interval);
    if (at > to) break;
    if (at >= from) found.push(at);
  }
  return found;
}

function readIcs(text) {
  const unfolded = String(text).replace(/\r?\n[ \t]/g, '');
  const events = [];
  const blocks = unfolded.split('BEGIN:VEVENT').slice(1);
  const time = (value) => {
    const match = /^(\d{4})(\d{2})(\d{2})(?:T(\d{2})(\d{2}))?/.exec(value ?? '');
    return match ? `${match[1]}-${match[2]}-${match[3]}T${match[4] ?? '00'}:${match[5] ?? '00'}` : null;
  };
  for (const block of blocks) {
    const body = block.split('END:VEVENT')[0];
    const property = (name) => {
      const line = body.split(/\r?\n/).find((entry) => entry.startsWith(`${name}:`) || entry.startsWith(`${name};`));
      return line ? line.slice(line.indexOf(':') + 1) : undefined;
    };
    const uid = property('UID');
    if (!uid) throw 'Ein Kalendertermin hat keine UID.';
    const start = time(property('DTSTART'));
    events.push({
      id: uid,
      title: property('SUMMARY') ?? '',
      start,
      end: time(property('DTEND')) ?? start,
      allDay: /^\d{8}$/.test(property('DTSTART') ?? ''),
      timezone: 'Europe/Berlin',
      rrule: property('RRULE') ?? '',
    });
  }
  return events;
}

export class FakeCalendar {
  constructor() {
    // calendar.json: the local events and the copies of remote ones.
    this.events = [];
    // The profile's connected calendars (with their passwords, which "list" never answers).
    this.sources = [];
    // The servers behind the addresses: url → { kind, username, password, events }.
    this.servers = new Map();
    // Calendars whose next syncs fail: source id → sentence.
    this.failing = new Map();
    this.defaultId = null;
    this.limited = false;
  }

  // A calendar on a server, for "connect" and the syncs.
  serve(url, { events = [], username = '', password = '' } = {}) {
    this.servers.set(url, { username, password, events: copy(events) });
    return this.servers.get(url);
  }

  command(name, args) {
    if (name === 'calendar_load') return copy(this.events);
    const events = args?.events;
    if (!Array.isArray(events)) throw 'Ungültiges Feld: events';
    if (events.length > 10000) throw 'Kalender ist zu groß.';
    for (const event of events) {
      const start = wall(event?.start);
      const end = wall(event?.end);
      if (start === null || end === null) throw 'Ungültige Terminzeit.';
      if (end < start) throw 'Das Terminende darf nicht vor dem Beginn liegen.';
      if (Number.isInteger(event.reminderMinutes) && event.reminderMinutes > 40320) throw 'Erinnerungen dürfen höchstens vier Wochen vorher liegen.';
    }
    this.events = copy(events);
    return null;
  }

  appRequest(operation, payload = {}) {
    switch (operation) {
      case 'calendar_occurrences':
        return this.occurrences(payload);
      case 'calendar_remote':
        return this.remote(payload?.operation, isObject(payload?.payload) ? payload.payload : {});
      case 'calendar_import':
        return this.import(payload);
      case 'calendar_preferences':
        return this.preferences(payload);
      default:
        throw 'Diese Aktion ist in der WebApp nicht verfügbar.';
    }
  }

  occurrences({ from, to }) {
    const begin = Date.parse(from);
    const finish = Date.parse(to);
    if (Number.isNaN(begin) || Number.isNaN(finish) || finish <= begin) throw 'Ungültiger Kalenderzeitraum.';
    if (finish - begin > 120 * dayMs) throw 'Bitte einen Kalenderzeitraum bis zu 120 Tagen wählen.';
    // The clock face is compared with a day's margin on each side; the page draws the days.
    const low = begin - dayMs;
    const high = finish + dayMs;
    const found = [];
    for (const event of this.events) {
      const start = wall(event.start);
      const duration = wall(event.end) - start;
      const keys = new Set(instances(event, low - duration, high).map(wallText));
      for (const key of Object.keys(isObject(event.overrides) ? event.overrides : {})) keys.add(key);
      for (const key of keys) {
        const override = event.overrides?.[key];
        if (override === null) continue;
        const occurrence = { ...copy(event), start: key, end: wallText(wall(key) + duration), occurrence: key, ...copy(override ?? {}) };
        const at = wall(occurrence.start);
        if (at < high && wall(occurrence.end) >= low) found.push(occurrence);
      }
    }
    found.sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : 0));
    return { events: found, limited: this.limited };
  }

  copies(source) {
    const server = this.servers.get(source.url);
    return server.events.map((event) => ({ ...copy(event), sourceId: source.id, sourceName: source.name, readOnly: source.kind === 'ical' }));
  }

  fetch(source) {
    const server = this.servers.get(source.url);
    if (!server) throw 'Kalenderanfrage fehlgeschlagen (HTTP 404).';
    if (source.kind === 'caldav' && (server.username !== source.username || server.password !== source.password)) {
      throw 'Kalenderanfrage fehlgeschlagen (HTTP 401).';
    }
    if (this.failing.has(source.id)) throw this.failing.get(source.id);
    this.events = [...this.events.filter((event) => event.sourceId !== source.id), ...this.copies(source)];
  }

  remote(operation, payload) {
    const listed = () => this.sources.map(({ password, ...rest }) => copy(rest));
    if (operation === 'list') return listed();
    if (operation === 'connect') {
      const source = payload.source;
      if (!isObject(source) || typeof source.id !== 'string') throw 'Ungültiger Kalender.';
      if (!/^https:\/\/[^/]+/.test(String(source.url))) throw 'Bitte einen öffentlichen HTTPS-Kalenderserver verwenden.';
      if (this.sources.length >= 30) throw 'Höchstens 30 externe Kalender.';
      const entry = { id: source.id, name: String(source.name), url: source.url, kind: source.kind, username: String(source.username ?? ''), password: String(source.password ?? '') };
      this.fetch(entry);
      this.sources.push(entry);
      return { connected: true };
    }
    if (operation === 'sync_all') {
      const failures = [];
      for (const source of this.sources) {
        try {
          this.fetch(source);
        } catch (error) {
          failures.push({ name: source.name, error });
        }
      }
      return { updated: true, failures };
    }
    if (typeof payload.id !== 'string') throw 'Kalenderkennung fehlt.';
    const source = this.sources.find((candidate) => candidate.id === payload.id);
    if (!source) throw 'Kalender nicht gefunden.';
    switch (operation) {
      case 'sync':
        this.fetch(source);
        return { updated: true };
      case 'disconnect':
        this.sources = this.sources.filter((candidate) => candidate !== source);
        this.events = this.events.filter((event) => event.sourceId !== source.id);
        return { updated: true };
      case 'rename': {
        const name = String(payload.name ?? '').trim();
        if (name === '' || name.length > 200) throw 'Bitte einen Anzeigenamen mit höchstens 200 Zeichen eingeben.';
        source.name = name;
        return { updated: true };
      }
      case 'save':
      case 'delete': {
        if (source.kind === 'ical') throw 'Dieser abonnierte Kalender ist schreibgeschützt.';
        const event = payload.event;
        if (!isObject(event) || typeof event.id !== 'string') throw 'Termin fehlt.';
        if (payload.localId !== undefined && !this.events.some((entry) => entry.id === payload.localId && !entry.sourceId)) {
          throw 'Der ursprüngliche Termin fehlt. Bitte den Kalender neu öffnen.';
        }
        const server = this.servers.get(source.url);
        const { sourceId, sourceName, readOnly, ...stored } = copy(event);
        server.events = server.events.filter((entry) => entry.id !== event.id);
        if (operation === 'save') server.events.push(stored);
        if (payload.localId !== undefined) this.events = this.events.filter((entry) => entry.id !== payload.localId);
        this.fetch(source);
        return operation === 'save' ? { saved: true } : { deleted: true };
      }
      default:
        throw 'Unbekannte Kalenderaktion.';
    }
  }

  import({ text }) {
    if (typeof text !== 'string') throw 'Ungültige Kalenderdatei.';
    if (Buffer.byteLength(text) > 10000000) throw 'Kalenderdatei überschreitet 10 MB.';
    const events = readIcs(text);
    if (events.length === 0) throw 'Die Datei enthält keine Termine.';
    if (events.length > 10000) throw 'Zu viele Kalendertermine.';
    const known = new Set(events.map((event) => event.id));
    this.events = [...this.events.filter((event) => !known.has(event.id)), ...events];
    return { imported: events.length };
  }

  preferences(payload) {
    if (!isObject(payload) || !Object.hasOwn(payload, 'id')) return { id: this.defaultId };
    const id = payload.id;
    if (id !== 'local' && !this.sources.some((source) => source.id === id && source.kind === 'caldav')) {
      throw 'Bitte einen verbundenen CalDAV-Kalender oder den Quillmarch-Kalender wählen.';
    }
    this.defaultId = id;
    return { id };
  }
}
