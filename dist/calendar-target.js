// The default calendar for new events and the display name of an event's calendar.
import { invoke, isNative } from './native.js';
import { appRequest } from './settings-extra.js';

const defaultKey = 'quillmarch-calendar-default';

// The system's IANA zone as the browser engine reports it.
export const systemZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone || 'Europe/Berlin';

function asReply(reply) {
  return reply !== null && typeof reply === 'object' ? reply : { id: null };
}

// Without an argument the stored default is read; with an id it is set. The cloud account, when
// signed in, keeps the default for all devices; a failed read there falls back to this device.
export async function calendarDefault(id) {
  const setting = id !== undefined;
  const payload = setting ? { id } : {};
  if (!isNative()) {
    let stored = null;
    try {
      if (setting) globalThis.localStorage?.setItem(defaultKey, id);
      stored = globalThis.localStorage?.getItem(defaultKey) ?? null;
    } catch {
      stored = setting ? id : null;
    }
    return { id: stored };
  }
  let connected = false;
  try {
    connected = (await invoke('cloud_status'))?.connected === true;
  } catch {
    connected = false;
  }
  if (connected) {
    try {
      return asReply(await invoke('cloud_calendar_preferences', { payload }));
    } catch (failure) {
      if (setting) throw failure;
    }
  }
  return asReply(await appRequest('calendar_preferences', payload));
}

export function calendarName(event, sources) {
  const id = event?.sourceId;
  if (id) {
    const source = (Array.isArray(sources) ? sources : []).find((candidate) => candidate?.id === id);
    if (source && typeof source.name === 'string' && source.name !== '') return source.name;
  }
  if (typeof event?.sourceName === 'string' && event.sourceName !== '') return event.sourceName;
  return 'Quillmarch-Kalender';
}
