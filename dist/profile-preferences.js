// The interface preferences that travel with the profile, with a local cache so that the page
// starts with the last known choices before the profile is open.
import { appRequest } from './settings-extra.js';
import { isInstalled } from './native.js';
import { cacheMailDisplayPreferences, readMailDisplayPreferences } from './mail-display-preferences.js';

const swipeKey = 'quillmarch-swipes-v1';
const compactKey = 'corvalis-compact';
const hiddenCalendarsKey = 'quillmarch-hidden-calendars';

const storage = () => globalThis.localStorage;

// What the device remembers; a value that cannot be read ends the collection.
export function cachedProfilePreferences() {
  const cached = {};
  try {
    const swipes = storage()?.getItem(swipeKey);
    if (swipes !== null && swipes !== undefined) {
      const parsed = JSON.parse(swipes);
      if (typeof parsed?.left === 'string') cached.swipeLeft = parsed.left;
      if (typeof parsed?.right === 'string') cached.swipeRight = parsed.right;
    }
    const compact = storage()?.getItem(compactKey);
    if (compact !== null && compact !== undefined) cached.compact = compact === 'true';
    Object.assign(cached, readMailDisplayPreferences({ defaults: false, strict: true }));
    const hidden = storage()?.getItem(hiddenCalendarsKey);
    if (hidden !== null && hidden !== undefined) {
      const parsed = JSON.parse(hidden);
      if (Array.isArray(parsed)) cached.hiddenCalendars = parsed;
    }
  } catch {
    // Keep what was read before the unreadable value.
  }
  return cached;
}

function writeCache(values) {
  try {
    storage()?.setItem(swipeKey, JSON.stringify({ left: values.swipeLeft || 'archive', right: values.swipeRight || 'toggleRead' }));
    storage()?.setItem(compactKey, values.compact === true ? 'true' : 'false');
    storage()?.setItem(hiddenCalendarsKey, JSON.stringify(Array.isArray(values.hiddenCalendars) ? values.hiddenCalendars : []));
  } catch {
    // A full or blocked storage only costs the next start its head start.
  }
  // The display keys have their own cache; the installed app keeps the sender list out of it.
  cacheMailDisplayPreferences(values, { persistSenders: !isInstalled() });
}

const asObject = (value) => (value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {});

// With migration, the device's choices that the profile lacks move into the profile once; the
// profile's own choices win.
export async function loadProfilePreferences({ migrate = true } = {}) {
  const profile = asObject(await appRequest('profile_preferences', {}));
  let result = { ...profile };
  if (migrate) {
    const cached = cachedProfilePreferences();
    const patch = {};
    for (const [key, value] of Object.entries(cached)) {
      if (!Object.hasOwn(profile, key)) patch[key] = value;
    }
    if (Object.keys(patch).length > 0) {
      const reply = asObject(await appRequest('profile_preferences', { patch }));
      result = { ...profile, ...patch, ...reply };
    }
  }
  writeCache(result);
  return result;
}

export async function saveProfilePreferences(patch) {
  const reply = asObject(await appRequest('profile_preferences', { patch }));
  writeCache({ ...cachedProfilePreferences(), ...patch, ...reply });
  return reply;
}
