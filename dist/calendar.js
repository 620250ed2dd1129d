// The calendar screen: the month grid with the day agenda, the month overview, the calendar list
// with its visibility switches, and the event editor.
import { invoke, isNative } from './native.js';
import { appRequest } from './settings-extra.js';
import { formAccepted, failureMessage as message } from './shared.js';
import { icon } from './icons.js';
import { saveProfilePreferences } from './profile-preferences.js';
import { calendarDefault, calendarName, systemZone } from './calendar-target.js';
import { calendarConnections } from './calendar-connections.js';
import { renameCalendar } from './calendar-name.js';

const eventCount = (count) => `${count} ${count === 1 ? 'Termin' : 'Termine'}`;
const entryCount = (count) => `${count} ${count === 1 ? 'Eintrag' : 'Einträge'}`;

const viewKey = 'quillmarch-calendar-view';
const hiddenKey = 'quillmarch-hidden-calendars';
const localEventsKey = 'corvalis-calendar-v1';
const dayMs = 86400000;

const colours = [
  ['blue', 'Blau'],
  ['green', 'Grün'],
  ['purple', 'Violett'],
  ['orange', 'Orange'],
];
const repeats = [
  ['', 'Einmalig'],
  ['FREQ=DAILY', 'Täglich'],
  ['FREQ=WEEKLY', 'Wöchentlich'],
  ['FREQ=MONTHLY', 'Monatlich'],
  ['FREQ=YEARLY', 'Jährlich'],
  ['custom', 'Eigene Regel'],
];
const reminders = [
  ['', 'Keine Erinnerung'],
  ['0', 'Bei Beginn'],
  ['5', '5 Minuten vorher'],
  ['15', '15 Minuten vorher'],
  ['30', '30 Minuten vorher'],
  ['60', '1 Stunde vorher'],
  ['1440', '1 Tag vorher'],
];

const pad = (number) => String(number).padStart(2, '0');

function readStorage(storage, key) {
  try {
    return globalThis[storage]?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function readHidden() {
  try {
    const parsed = JSON.parse(readStorage('localStorage', hiddenKey) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter((entry) => typeof entry === 'string') : [];
  } catch {
    return [];
  }
}

function readLocalEvents() {
  try {
    const parsed = JSON.parse(readStorage('localStorage', localEventsKey) ?? '[]');
    return Array.isArray(parsed) ? parsed : [];
  } catch {
    return [];
  }
}

// Elements are built here, never parsed from markup: every title, place, name and sentence goes
// into the page as text.
function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === false || value === null || value === undefined) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name === 'value') node.value = value;
    else if (value === true) node.setAttribute(name, '');
    else node.setAttribute(name, String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function iconNode(name) {
  const holder = document.createElement('span');
  holder.innerHTML = icon(name);
  return holder.firstElementChild;
}

export function dateKey(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function dayOf(key) {
  const [year, month, day] = String(key).split('-').map(Number);
  return new Date(year, month - 1, day);
}

// The date part of a YYYY-MM-DD text moved by whole days.
function shiftDate(text, days) {
  const date = dayOf(String(text).slice(0, 10));
  date.setDate(date.getDate() + days);
  return dateKey(date);
}

export function monthDays(year, month) {
  const offset = (new Date(year, month, 1).getDay() + 6) % 7;
  return Array.from({ length: 42 }, (_, index) => new Date(year, month, 1 - offset + index));
}

const instant = (text) => (typeof text === 'string' && text !== '' ? new Date(text).getTime() : Number.NaN);

export function validateEvent(event) {
  if (String(event?.title ?? '').trim() === '') throw new Error('Bitte gib deinem Termin einen Titel.');
  const start = instant(event?.start);
  const end = instant(event?.end);
  if (Number.isNaN(start) || Number.isNaN(end)) throw new Error('Bitte wähle gültige Zeiten.');
  if (end < start || (event.allDay === true && end === start)) {
    throw new Error('Das Ende darf nicht vor dem Beginn liegen; ganztägige Termine dauern mindestens einen Tag.');
  }
  return event;
}

// The overlap rule of the day and month lists: an item without duration belongs to the day it
// starts on.
function overlaps(item, from, to) {
  const start = instant(item?.start);
  if (Number.isNaN(start)) return false;
  const parsedEnd = instant(item?.end);
  const end = Number.isNaN(parsedEnd) ? start : parsedEnd;
  return start < to && (end > from || (end === start && start >= from));
}

// Plain text order of `start`, on purpose: stored times and expanded times sort as they read.
const byStartText = (a, b) => {
  const left = String(a?.start ?? '');
  const right = String(b?.start ?? '');
  return left < right ? -1 : left > right ? 1 : 0;
};

function clock(text) {
  const value = new Date(text);
  return Number.isNaN(value.getTime()) ? '' : value.toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' });
}

function timeText(item) {
  if (item?.allDay === true) return 'Ganztägig';
  if (item?.start === item?.end) return clock(item?.start);
  return `${clock(item?.start)} – ${clock(item?.end)}`;
}

function reminderText(minutes) {
  if (minutes === null || minutes === undefined || minutes === '') return 'Keine Erinnerung';
  if (Number(minutes) === 0) return 'Erinnerung bei Beginn';
  return `Erinnerung ${minutes} Min. vorher`;
}

const colourOf = (item) => (colours.some(([name]) => name === item?.color) ? item.color : 'blue');
const calendarOf = (item) => item?.sourceId || 'local';
const isRecurring = (event) => typeof event?.rrule === 'string' && event.rrule.trim() !== '';

export class Calendar {
  constructor(toast) {
    this.toast = toast;
    this.date = new Date();
    this.selected = dateKey(new Date());
    this.events = [];
    this.occurrences = null;
    this.occurrenceKey = null;
    this.generation = 0;
    this.sources = [];
    this.sourceError = '';
    this.cloudConnected = false;
    this.refreshing = false;
    this.active = false;
    this.mode = readStorage('sessionStorage', viewKey) === 'agenda' ? 'agenda' : 'month';
    this.hiddenSources = new Set(readHidden());
    this.openAccount = () => {};
  }

  // The shared interface preferences' list, when the account or a synchronised profile loads.
  useHiddenCalendars(list) {
    this.hiddenSources = new Set(Array.isArray(list) ? list.filter((entry) => typeof entry === 'string') : []);
  }

  async init() {
    this.generation += 1;
    this.occurrences = null;
    this.occurrenceKey = null;
    if (!isNative()) {
      this.events = readLocalEvents();
      return;
    }
    const events = await invoke('calendar_load');
    this.events = Array.isArray(events) ? events : [];
    try {
      const sources = await appRequest('calendar_remote', { operation: 'list', payload: { timezone: systemZone() } });
      this.sources = Array.isArray(sources) ? sources : [];
      this.sourceError = '';
    } catch (failure) {
      this.sourceError = message(failure);
    }
    try {
      this.cloudConnected = (await invoke('cloud_status'))?.connected === true;
    } catch {
      // The last known state stays.
    }
  }

  async reload(sync = false) {
    if (this.refreshing) return;
    this.refreshing = true;
    this.render();
    try {
      let failures = [];
      if (sync && this.cloudConnected) await invoke('cloud_sync', { direction: 'auto' });
      if (sync) {
        const answer = await appRequest('calendar_remote', { operation: 'sync_all', payload: { timezone: systemZone() } });
        failures = Array.isArray(answer?.failures) ? answer.failures : [];
      }
      await this.init();
      if (failures.length > 0) {
        this.sourceError = failures.map((failure) => `${failure?.name ?? ''}: ${failure?.error ?? ''}`).join(' · ');
      } else if (sync) {
        this.toast('Kalender aktualisiert.');
      }
    } catch (failure) {
      this.sourceError = message(failure);
    } finally {
      this.refreshing = false;
      this.render();
    }
  }

  async persist(list) {
    if (isNative()) await invoke('calendar_save', { events: list });
    else globalThis.localStorage?.setItem(localEventsKey, JSON.stringify(list));
    this.events = list;
    // A request still on its way was made before this change: its answer must not be shown.
    this.generation += 1;
    this.occurrences = null;
    this.occurrenceKey = null;
  }

  visibleItems() {
    return (this.occurrences ?? this.events).filter((item) => item && !this.hiddenSources.has(calendarOf(item)));
  }

  onDay(key) {
    const from = dayOf(key);
    const to = new Date(from.getFullYear(), from.getMonth(), from.getDate() + 1);
    return this.visibleItems()
      .filter((item) => overlaps(item, from.getTime(), to.getTime()))
      .sort(byStartText);
  }

  monthKey() {
    return `${this.date.getFullYear()}-${this.date.getMonth()}`;
  }

  loadOccurrences() {
    if (!isNative() || this.occurrenceKey === this.monthKey()) return;
    const key = this.monthKey();
    this.occurrenceKey = key;
    const generation = this.generation;
    const year = this.date.getFullYear();
    const month = this.date.getMonth();
    const from = new Date(year, month, 1 - 7);
    const last = monthDays(year, month)[41];
    const to = new Date(last.getFullYear(), last.getMonth(), last.getDate() + 1);
    appRequest('calendar_occurrences', { from: from.toISOString(), to: to.toISOString() })
      .then((answer) => {
        if (generation !== this.generation || key !== this.occurrenceKey || !Array.isArray(answer?.events)) return;
        this.occurrences = answer.events;
        if (answer.limited === true) this.toast('Die Terminserie überschreitet die Darstellungsgrenze.', true);
        this.render();
      })
      .catch((failure) => {
        if (generation === this.generation && key === this.occurrenceKey) this.toast(message(failure), true);
      });
  }

  // ------------------------------------------------------------------------------------------
  // Drawing

  render() {
    if (!this.active) return;
    const heading = document.getElementById('mail-heading');
    const content = document.getElementById('mail-content');
    if (!heading || !content) return;
    this.loadOccurrences();
    document.title = 'Quillmarch – Kalender';

    const newEvent = h('button', { type: 'button', class: 'button primary', id: 'new-event' }, iconNode('plus'), 'Termin erstellen');
    newEvent.addEventListener('click', () => this.edit());
    heading.replaceChildren(
      h(
        'div',
        { class: 'page-heading' },
        h(
          'div',
          {},
          h('p', { class: 'eyebrow', text: 'RAUM FÜR DEINE PLÄNE' }),
          h('h1', {}, 'Kalender', h('span', { class: 'heading-dot', text: '.' })),
          h('p', { text: 'Deine Termine. Ein guter Überblick.' }),
        ),
        newEvent,
      ),
    );
    delete heading.dataset.markup;

    const navigation = document.getElementById('calendar-navigation');
    const toolbar = this.toolbar();
    if (navigation) {
      navigation.hidden = false;
      navigation.replaceChildren();
    }
    const focus = document.activeElement?.id;
    const card = h('section', { class: 'calendar-card' }, toolbar, this.mode === 'agenda' ? this.overview() : this.monthLayout());
    content.replaceChildren(card);
    content.dataset.gate = '';
    delete content.dataset.markup;
    if (isNative()) this.renderSources(navigation, toolbar);
    this.renderOverview(navigation, toolbar);
    if (focus) document.getElementById(focus)?.focus({ preventScroll: true });
  }

  toolbar() {
    const title = this.date.toLocaleDateString('de-DE', { month: 'long', year: 'numeric' });
    const today = h('button', { type: 'button', class: 'button small', id: 'calendar-today', text: 'Heute' });
    const previous = h('button', { type: 'button', class: 'icon-button', id: 'calendar-previous', 'aria-label': 'Vorheriger Monat', title: 'Vorheriger Monat' }, iconNode('chevronLeft'));
    const next = h('button', { type: 'button', class: 'icon-button', id: 'calendar-next', 'aria-label': 'Nächster Monat', title: 'Nächster Monat' }, iconNode('chevronRight'));
    today.addEventListener('click', () => {
      this.date = new Date();
      this.selected = dateKey(new Date());
      this.render();
    });
    const step = (months) => {
      this.date = new Date(this.date.getFullYear(), this.date.getMonth() + months, 1);
      this.render();
    };
    previous.addEventListener('click', () => step(-1));
    next.addEventListener('click', () => step(1));
    return h('div', { class: 'calendar-toolbar' }, h('h2', { class: 'calendar-title', text: title }), h('div', { class: 'calendar-step' }, today, previous, next));
  }

  openItem(item) {
    const stored = this.events.find((event) => event?.id === item?.id);
    const occurrence = this.occurrences?.find((entry) => entry?.id === item?.id && entry?.occurrence === item?.occurrence) ?? null;
    this.edit(stored ?? item, occurrence);
  }

  monthLayout() {
    const year = this.date.getFullYear();
    const month = this.date.getMonth();
    const todayKey = dateKey(new Date());
    const weekdays = h('div', { class: 'weekdays' }, ['Mo', 'Di', 'Mi', 'Do', 'Fr', 'Sa', 'So'].map((day) => h('span', { text: day })));
    const cells = monthDays(year, month).map((day) => {
      const key = dateKey(day);
      const items = this.onDay(key);
      const classes = ['day-cell'];
      if (day.getMonth() !== month) classes.push('outside');
      if (key === todayKey) classes.push('today');
      if (key === this.selected) classes.push('selected');
      const name = day.toLocaleDateString('de-DE', { weekday: 'long', day: 'numeric', month: 'long' });
      const cell = h(
        'button',
        { type: 'button', class: classes.join(' '), 'data-day': key, 'aria-label': `${name}, ${eventCount(items.length)}`, 'aria-pressed': String(key === this.selected) },
        h('span', { class: 'day-number', text: String(day.getDate()) }),
        items.slice(0, 2).map((item) =>
          h('span', { class: `calendar-event ${colourOf(item)}` }, h('b', { text: item.allDay === true ? 'Ganztägig' : clock(item.start) }), ' ', String(item.title ?? '')),
        ),
        items.length > 2 ? h('span', { class: 'more-events', text: `+${items.length - 2} weitere` }) : null,
        items.length > 0 ? h('span', { class: 'mobile-event-dot' }) : null,
      );
      cell.addEventListener('click', () => {
        this.selected = key;
        this.render();
      });
      return cell;
    });
    return h('div', { class: 'calendar-layout' }, h('div', { class: 'calendar-month' }, weekdays, h('div', { class: 'month-grid' }, cells)), this.dayAgenda());
  }

  dayAgenda() {
    const noon = dayOf(this.selected);
    noon.setHours(12);
    const items = this.onDay(this.selected).map((item) => {
      const button = h(
        'button',
        { type: 'button', class: `agenda-event ${colourOf(item)}` },
        h('span', { class: `event-color ${colourOf(item)}` }),
        h(
          'span',
          { class: 'agenda-event-text' },
          h('strong', { text: String(item.title ?? '') }),
          h('span', { text: timeText(item) }),
          h('span', { text: calendarName(item, this.sources) }),
          item.location ? h('span', { text: String(item.location) }) : null,
        ),
      );
      button.addEventListener('click', () => this.openItem(item));
      return button;
    });
    const add = h('button', { type: 'button', class: 'button small', id: 'agenda-add', text: 'Termin hinzufügen' });
    add.addEventListener('click', () => this.edit());
    return h(
      'aside',
      { class: 'agenda', 'aria-label': 'Dein Tag' },
      h('p', { class: 'section-caption', text: 'DEIN TAG' }),
      h('h3', { text: noon.toLocaleDateString('de-DE', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }) }),
      items.length > 0
        ? items
        : h('div', { class: 'agenda-empty' }, h('strong', { text: 'Platz für etwas Schönes.' }), h('p', { text: 'Für diesen Tag stehen noch keine Termine an.' })),
      add,
      h('p', { class: 'calendar-local', text: this.sources.length > 0 ? 'Termine aus allen eingeblendeten Kalendern' : 'Auf diesem Gerät gespeichert' }),
    );
  }

  overview() {
    const from = new Date(this.date.getFullYear(), this.date.getMonth(), 1).getTime();
    const to = new Date(this.date.getFullYear(), this.date.getMonth() + 1, 1).getTime();
    const items = this.visibleItems()
      .filter((item) => overlaps(item, from, to))
      .sort((a, b) => byStartText(a, b) || String(a.title ?? '').localeCompare(String(b.title ?? ''), 'de'));
    const rows = items.map((item) => {
      const date = new Date(item.start).toLocaleDateString('de-DE', { weekday: 'short', day: '2-digit', month: 'long' });
      const details = [calendarName(item, this.sources), item.location ? String(item.location) : null, reminderText(item.reminderMinutes)].filter(Boolean);
      const row = h(
        'button',
        { type: 'button', class: `calendar-overview-event ${colourOf(item)}` },
        h('span', { class: 'calendar-overview-time', text: `${date} · ${timeText(item)}` }),
        h('strong', { text: String(item.title ?? '') }),
        h('span', { class: 'calendar-overview-detail', text: details.join(' · ') }),
      );
      row.addEventListener('click', () => this.openItem(item));
      return row;
    });
    return h(
      'div',
      { class: 'calendar-agenda-overview' },
      h('div', { class: 'calendar-overview-heading' }, h('strong', { text: 'Termine aus allen ausgewählten Kalendern' }), ' ', h('span', { text: eventCount(items.length) })),
      rows.length > 0 ? rows : h('p', { class: 'agenda-empty', text: 'In diesem Monat stehen in den ausgewählten Kalendern keine Termine.' }),
    );
  }

  renderSources(navigation, toolbar) {
    const inNavigation = Boolean(navigation);
    const connect = h('button', { type: 'button', class: 'button small', id: 'calendar-connect', text: 'Kalender verbinden' });
    connect.addEventListener('click', () => calendarConnections(this));
    const count = (id) => this.events.filter((event) => calendarOf(event) === id).length;
    const option = (id, name, source) => {
      const box = h('input', { type: 'checkbox', 'data-calendar': id, checked: !this.hiddenSources.has(id) });
      box.addEventListener('change', () => this.setVisible(id, box.checked));
      const rename = source
        ? h(
            'button',
            { type: 'button', class: inNavigation ? 'icon-button calendar-rename' : 'button quiet small calendar-rename', 'aria-label': `${name} umbenennen`, title: `${name} umbenennen` },
            inNavigation ? iconNode('edit') : 'Umbenennen',
          )
        : null;
      rename?.addEventListener('click', () => renameCalendar(this, { id: source.id, name: source.name }));
      return h('div', { class: 'calendar-source-option' }, h('label', {}, box, ' ', h('span', { text: name })), h('span', { class: 'calendar-source-count', text: entryCount(count(id)) }), rename);
    };
    const showAll = h('button', { type: 'button', class: 'button quiet small', id: 'calendar-show-all', text: 'Alle anzeigen' });
    showAll.addEventListener('click', () => this.showAll());
    const refresh = h('button', { type: 'button', class: 'button quiet small', id: 'calendar-refresh', disabled: this.refreshing, text: this.refreshing ? 'Lädt …' : 'Kalender aktualisieren' });
    refresh.addEventListener('click', () => this.reload(true));
    const sources = this.sources.filter((source) => source && typeof source.id === 'string');
    const bar = h(
      'section',
      { class: 'calendar-source-bar', 'aria-label': 'Meine Kalender' },
      h('p', { class: 'calendar-source-heading', text: 'Alle verbundenen Kalender' }),
      showAll,
      refresh,
      h('div', { class: 'calendar-source-options' }, option('local', 'Quillmarch-Kalender', null), sources.map((source) => option(source.id, String(source.name ?? ''), source))),
      this.sourceError ? h('p', { class: 'form-error', role: 'alert', id: 'calendar-source-error', text: this.sourceError }) : null,
    );
    if (sources.length === 0) {
      const hint = this.cloudConnected
        ? 'Mit „Kalender aktualisieren“ werden auch Änderungen aus deinem Quillmarch-Konto abgeglichen.'
        : 'Kalender aus der Web-App erscheinen hier nach der Anmeldung mit demselben Quillmarch-Konto.';
      const account = h('button', {
        type: 'button',
        class: 'button quiet small',
        id: 'calendar-account',
        text: this.cloudConnected ? 'Quillmarch-Konto & Abgleich' : 'Mit Quillmarch-Konto verbinden',
      });
      account.addEventListener('click', () => this.openAccount());
      bar.append(h('p', { class: 'field-hint', text: `Auf diesem Gerät ist noch kein externer Kalender verbunden. ${hint}` }), account);
    }
    if (inNavigation) navigation.append(connect, bar);
    else toolbar.append(connect, bar);
  }

  async setVisible(id, visible) {
    const previous = new Set(this.hiddenSources);
    const next = new Set(this.hiddenSources);
    if (visible) next.delete(id);
    else next.add(id);
    this.hiddenSources = next;
    try {
      await saveProfilePreferences({ hiddenCalendars: [...next] });
    } catch (failure) {
      this.hiddenSources = previous;
      this.toast(message(failure), true);
    }
    this.render();
  }

  async showAll() {
    try {
      await saveProfilePreferences({ hiddenCalendars: [] });
      this.hiddenSources = new Set();
    } catch (failure) {
      this.toast(message(failure), true);
    }
    this.render();
  }

  renderOverview(navigation, toolbar) {
    const button = (mode, text) => {
      const current = this.mode === mode;
      const node = h('button', { type: 'button', class: current ? 'button small primary' : 'button small', 'aria-pressed': String(current), 'data-calendar-mode': mode, text });
      node.addEventListener('click', () => {
        this.mode = mode;
        try {
          globalThis.sessionStorage?.setItem(viewKey, mode);
        } catch {
          // The choice then lasts until the page is left.
        }
        this.render();
      });
      return node;
    };
    const group = h('div', { class: 'calendar-view-switch', role: 'group', 'aria-label': 'Kalenderansicht' }, button('month', 'Monat'), button('agenda', 'Terminübersicht'));
    if (navigation) navigation.prepend(group);
    else toolbar.append(group);
  }

  // ------------------------------------------------------------------------------------------
  // The event editor

  edit(existing = null, occurrence = null) {
    const dialog = document.getElementById('event-dialog');
    if (!dialog) return;
    const isNew = !existing;
    const item = existing
      ? structuredClone(existing)
      : {
          id: crypto.randomUUID(),
          title: '',
          start: `${this.selected}T10:00`,
          end: `${this.selected}T11:00`,
          location: '',
          notes: '',
          color: 'blue',
          allDay: false,
          timezone: systemZone(),
          rrule: '',
          reminderMinutes: null,
        };
    const source = item.sourceId ? this.sources.find((candidate) => candidate?.id === item.sourceId) : null;
    const readOnly = Boolean(item.sourceId) && (item.readOnly === true || source?.kind === 'ical');
    const caldav = this.sources.filter((candidate) => candidate?.kind === 'caldav' && typeof candidate.id === 'string');
    const withScope = Boolean(occurrence) && isRecurring(item);
    const allDay = item.allDay === true;
    const shownEnd = (end) => (allDay ? shiftDate(end, -1) : String(end ?? '').slice(0, 16));
    const shownStart = (start) => (allDay ? String(start ?? '').slice(0, 10) : String(start ?? '').slice(0, 16));

    const error = h('p', { class: 'form-error', id: 'event-error', role: 'alert' });
    const close = h('button', { type: 'button', class: 'icon-button', 'aria-label': 'Schließen', title: 'Schließen' }, iconNode('close'));
    const title = h('input', { name: 'title', required: true, maxlength: 200, placeholder: 'Was hast du vor?', autocomplete: 'off', value: String(item.title ?? '') });
    const allDayBox = h('input', { type: 'checkbox', name: 'allDay', checked: allDay });
    const start = h('input', { name: 'start', type: allDay ? 'date' : 'datetime-local', required: true, value: shownStart(item.start) });
    const end = h('input', { name: 'end', type: allDay ? 'date' : 'datetime-local', required: true, value: shownEnd(item.end) });
    const location = h('input', { name: 'location', maxlength: 300, placeholder: 'Ort oder Videolink', autocomplete: 'off', value: String(item.location ?? '') });
    const notes = h('textarea', { name: 'notes', rows: 3, maxlength: 10000, placeholder: 'Alles, was du dir merken möchtest' });
    notes.value = String(item.notes ?? '');
    const colour = h('select', { name: 'color' }, colours.map(([value, text]) => h('option', { value, text })));
    colour.value = colourOf(item);

    // Where the event is kept.
    let target = null;
    let targetHint = null;
    let useAsDefault = null;
    let chosen = false;
    let targetBlock;
    if (item.sourceId) {
      targetBlock = h(
        'div',
        { class: 'calendar-target' },
        h('p', { text: `Kalender: ${calendarName(item, this.sources)}` }),
        h('p', { class: 'field-hint', text: readOnly ? 'Kalenderabonnement · schreibgeschützt' : 'Änderungen werden direkt beim Kalenderanbieter gespeichert.' }),
      );
    } else {
      target = h(
        'select',
        { name: 'sourceId', required: true },
        h('option', { value: '', disabled: true, text: 'Bitte Kalender auswählen' }),
        h('option', { value: 'local', text: 'Quillmarch-Kalender (ohne CalDAV)' }),
        caldav.map((entry) => h('option', { value: entry.id, text: `${String(entry.name ?? '')} · CalDAV` })),
      );
      target.value = !isNew || caldav.length === 0 ? 'local' : '';
      targetHint = h('p', { class: 'field-hint' });
      useAsDefault = h('input', { type: 'checkbox', name: 'useAsDefault', checked: isNew });
      targetBlock = h(
        'div',
        { class: 'calendar-target' },
        h('label', {}, 'Zielkalender', target),
        targetHint,
        h('label', { class: 'checkbox-label' }, useAsDefault, ' Für neue Termine vorauswählen'),
      );
    }
    const describeTarget = () => {
      if (!target) return;
      if (target.value === 'local') targetHint.textContent = 'Dieser Termin wird nur in Quillmarch gespeichert und nicht an einen Kalenderanbieter übertragen.';
      else if (target.value) targetHint.textContent = 'Speichern überträgt diesen Termin direkt in den gewählten CalDAV-Kalender.';
      else targetHint.textContent = 'Wähle, in welchem Kalender der Termin gespeichert werden soll.';
    };
    describeTarget();
    target?.addEventListener('change', () => {
      chosen = true;
      describeTarget();
    });

    // Repetition, zone, reminder and the scope of a change to a series.
    const rule = String(item.rrule ?? '');
    const preset = repeats.some(([value]) => value === rule && value !== 'custom') ? rule : 'custom';
    const repeat = h('select', { name: 'repeat' }, repeats.map(([value, text]) => h('option', { value, text })));
    repeat.value = rule === '' ? '' : preset;
    const ruleField = h('input', { name: 'rrule', placeholder: 'FREQ=WEEKLY;BYDAY=MO,FR;COUNT=12', autocomplete: 'off', value: rule });
    repeat.addEventListener('change', () => {
      if (repeat.value !== 'custom') ruleField.value = repeat.value;
    });
    const zone = h('input', { name: 'timezone', required: true, autocomplete: 'off', value: String(item.timezone || systemZone()) });
    const reminder = h('select', { name: 'reminderMinutes' }, reminders.map(([value, text]) => h('option', { value, text })));
    const storedReminder = item.reminderMinutes === null || item.reminderMinutes === undefined ? '' : String(item.reminderMinutes);
    reminder.value = reminders.some(([value]) => value === storedReminder) ? storedReminder : '';
    let scope = null;
    if (withScope) {
      scope = h('select', { name: 'editScope' }, h('option', { value: 'series', text: 'Ganze Serie' }), h('option', { value: 'one', text: 'Diese Wiederholung' }));
      scope.addEventListener('change', () => {
        const values = scope.value === 'one' ? occurrence : item;
        start.value = shownStart(values.start);
        end.value = allDayBox.checked ? shiftDate(values.end, -1) : String(values.end ?? '').slice(0, 16);
        title.value = String(values.title ?? '');
        repeat.disabled = scope.value === 'one';
        ruleField.disabled = scope.value === 'one';
      });
    }
    const extra = h(
      'div',
      { class: 'calendar-extra' },
      scope ? h('label', {}, 'Änderung gilt für', scope) : null,
      h('label', {}, 'Zeitzone', zone),
      h('label', {}, 'Wiederholung', repeat),
      h('details', { open: rule.includes(';') }, h('summary', { text: 'Erweiterte Wiederholung' }), h('label', {}, 'Wiederholungsregel', ruleField)),
      h('label', {}, 'Erinnerung', reminder),
      h('p', {
        class: 'field-hint',
        text: 'Terminerinnerungen erscheinen bei aktivierten Hintergrundmeldungen als Systembenachrichtigung. Android prüft bisher im eingestellten Hintergrundintervall; Hinweise können deshalb verspätet eintreffen.',
      }),
    );

    allDayBox.addEventListener('change', () => {
      if (allDayBox.checked) {
        const startDate = start.value.slice(0, 10);
        const endDate = end.value.slice(0, 10);
        start.type = 'date';
        end.type = 'date';
        start.value = startDate;
        end.value = endDate;
      } else {
        const startDate = start.value.slice(0, 10);
        const endDate = end.value.slice(0, 10);
        start.type = 'datetime-local';
        end.type = 'datetime-local';
        start.value = startDate ? `${startDate}T10:00` : '';
        end.value = endDate ? `${endDate}T11:00` : '';
      }
    });

    const save = h('button', { type: 'submit', class: 'button primary', id: 'event-save', text: 'Speichern' });
    const remove = isNew ? null : h('button', { type: 'button', class: 'button', id: 'event-delete', text: 'Termin löschen' });
    const form = h(
      'form',
      { class: 'dialog-form', novalidate: true },
      h('div', { class: 'dialog-header' }, h('h2', { id: 'event-title', text: isNew ? 'Neuer Termin' : 'Termin bearbeiten' }), close),
      readOnly ? h('p', { class: 'info-box', role: 'note', text: 'Dieser abonnierte Kalender ist schreibgeschützt. Änderungen erfolgen beim Kalenderanbieter.' }) : null,
      targetBlock,
      h('label', {}, 'Titel', title),
      h('label', { class: 'checkbox-label' }, allDayBox, ' Ganztägig'),
      h('label', {}, 'Beginn', start),
      h('label', {}, 'Ende', end),
      h('label', {}, 'Ort', location),
      h('label', {}, 'Notizen', notes),
      h('label', {}, 'Farbe', colour),
      extra,
      error,
      h('div', { class: 'dialog-footer' }, remove, save),
    );
    if (readOnly) {
      for (const field of form.querySelectorAll('input, select, textarea')) field.disabled = true;
      save.disabled = true;
      if (remove) remove.disabled = true;
    }
    dialog.replaceChildren(form);
    close.addEventListener('click', () => dialog.close());
    if (!dialog.open) dialog.showModal();
    title.focus();

    if (isNew && target) {
      calendarDefault()
        .then((answer) => {
          if (!dialog.open || !form.isConnected || chosen) return;
          const id = answer?.id;
          if (id === 'local' || caldav.some((entry) => entry.id === id)) target.value = id;
          else if (caldav.length === 1) target.value = caldav[0].id;
          describeTarget();
        })
        .catch((failure) => {
          if (form.isConnected) targetHint.textContent = `Standardkalender konnte nicht geladen werden: ${message(failure)}`;
        });
    }

    const series = () => this.events.find((event) => event?.id === item.id) ?? item;
    const movedLocal = !isNew && !item.sourceId && this.events.some((event) => event?.id === item.id);
    const finish = (value, note) => {
      dialog.close();
      const day = dateKey(new Date(value.start));
      if (/^\d{4}-\d{2}-\d{2}$/.test(day)) {
        this.selected = day;
        this.date = dayOf(day);
      }
      this.render();
      this.toast(note.text, note.error);
    };
    const store = async (value) => {
      if (value.sourceId) {
        const payload = { id: value.sourceId, event: value, timezone: systemZone() };
        if (movedLocal) payload.localId = item.id;
        await appRequest('calendar_remote', { operation: 'save', payload });
        await this.init();
        this.occurrenceKey = null;
      } else {
        await this.persist([...this.events.filter((event) => event?.id !== value.id), value]);
      }
    };

    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (save.disabled) return;
      save.disabled = true;
      try {
        if (!formAccepted(form, error)) return;
        const values = Object.fromEntries(new FormData(form));
        const whole = allDayBox.checked;
        const startText = whole ? `${values.start}T00:00` : values.start;
        const endText = whole ? `${shiftDate(values.end, 1)}T00:00` : values.end;
        const built = {
          ...item,
          ...values,
          start: startText,
          end: endText,
          allDay: whole,
          reminderMinutes: values.reminderMinutes === '' || values.reminderMinutes === undefined ? null : Number(values.reminderMinutes),
          rrule: typeof values.rrule === 'string' ? values.rrule : '',
        };
        if (!target) built.sourceId = item.sourceId;
        validateEvent(built);
        if (built.sourceId === 'local') built.sourceId = '';
        delete built.useAsDefault;
        delete built.repeat;
        delete built.editScope;
        let value = built;
        if (scope?.value === 'one') {
          const whole = series();
          value = {
            ...whole,
            overrides: {
              ...(whole.overrides && typeof whole.overrides === 'object' ? whole.overrides : {}),
              [occurrence.occurrence]: {
                start: built.start,
                end: built.end,
                title: built.title,
                location: built.location,
                notes: built.notes,
                reminderMinutes: built.reminderMinutes,
              },
            },
          };
        }
        await store(value);
        let warning = '';
        if (useAsDefault?.checked) {
          try {
            await calendarDefault(value.sourceId || 'local');
          } catch (failure) {
            warning = `Termin gespeichert; der Standardkalender konnte nicht gespeichert werden: ${message(failure)}`;
          }
        }
        const note = warning
          ? { text: warning, error: true }
          : value.sourceId
            ? { text: `Termin in ${calendarName(value, this.sources)} beim Kalenderanbieter gespeichert.`, error: false }
            : { text: 'Termin im Quillmarch-Kalender gespeichert (ohne CalDAV).', error: false };
        finish(scope?.value === 'one' ? built : value, note);
      } catch (failure) {
        error.textContent = message(failure);
      } finally {
        if (!readOnly) save.disabled = false;
      }
    });

    remove?.addEventListener('click', async () => {
      if (remove.disabled) return;
      remove.disabled = true;
      try {
        const whole = series();
        if (scope?.value === 'one') {
          const overrides = whole.overrides && typeof whole.overrides === 'object' ? whole.overrides : {};
          await store({ ...whole, overrides: { ...overrides, [occurrence.occurrence]: null } });
        } else if (whole.sourceId) {
          await appRequest('calendar_remote', { operation: 'delete', payload: { id: whole.sourceId, event: whole, timezone: systemZone() } });
          await this.init();
          this.occurrenceKey = null;
        } else {
          await this.persist(this.events.filter((entry) => entry?.id !== whole.id));
        }
        dialog.close();
        this.render();
        this.toast('Termin gelöscht.');
      } catch (failure) {
        error.textContent = message(failure);
      } finally {
        if (!readOnly) remove.disabled = false;
      }
    });
  }
}
