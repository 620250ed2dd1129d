// How mail is shown: the display preferences, their checks and the local copy that lets the page
// start with the last known choices before the profile is open.
import { isInstalled } from './native.js';

const optionsKey = 'quillmarch-mail-view-options';
const legacyKey = 'quillmarch-mail-display';

export const mailDisplayDefaults = Object.freeze({
  mailDisplay: 'text',
  mailUnknownDisplay: 'text',
  mailRemoteImages: 'never',
  mailHtmlLinks: true,
  mailSenderDetails: false,
  mailKnownContacts: true,
  mailKnownOwn: true,
  mailKnownSenders: Object.freeze([]),
});

export const senderAddressForm = /^[^\s@<>]+@[^\s@<>]+$/;

const oneOf = (...allowed) => (value) => typeof value === 'string' && allowed.includes(value);
const isBoolean = (value) => typeof value === 'boolean';
const validators = {
  mailDisplay: oneOf('text', 'html'),
  mailUnknownDisplay: oneOf('text', 'html'),
  mailRemoteImages: oneOf('never', 'known', 'always'),
  mailHtmlLinks: isBoolean,
  mailSenderDetails: isBoolean,
  mailKnownContacts: isBoolean,
  mailKnownOwn: isBoolean,
  mailKnownSenders: (value) =>
    Array.isArray(value) &&
    value.length <= 200 &&
    value.every((entry) => typeof entry === 'string' && entry.length <= 254 && senderAddressForm.test(entry)),
};

// The valid keys of a record, each a fresh copy; invalid and unknown keys are left out.
export function validMailDisplayValues(values) {
  const valid = {};
  if (values === null || typeof values !== 'object' || Array.isArray(values)) return valid;
  for (const [key, check] of Object.entries(validators)) {
    if (Object.hasOwn(values, key) && check(values[key])) {
      valid[key] = Array.isArray(values[key]) ? [...values[key]] : values[key];
    }
  }
  return valid;
}

let loaded = false;
let knownSenders = null;

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// `strict`: an unreadable copy throws instead of counting as empty.
function readCache(strict = false) {
  try {
    const parsed = JSON.parse(storage()?.getItem(optionsKey) ?? '{}');
    return parsed !== null && typeof parsed === 'object' ? parsed : {};
  } catch (failure) {
    if (strict) throw failure;
    return {};
  }
}

export function readMailDisplayPreferences(options = {}) {
  const withDefaults = options.defaults !== false;
  const record = withDefaults ? { ...mailDisplayDefaults, mailKnownSenders: [] } : {};
  Object.assign(record, validMailDisplayValues(readCache(options.strict === true)));
  let legacy = null;
  try {
    legacy = storage()?.getItem(legacyKey) ?? null;
  } catch {
    legacy = null;
  }
  // The first version of the setting kept only this one value; it still wins when present.
  if (legacy === 'text' || legacy === 'html') record.mailDisplay = legacy;
  if (knownSenders !== null) record.mailKnownSenders = [...knownSenders];
  return record;
}

export function cacheMailDisplayPreferences(values, options = {}) {
  // Real sender addresses stay in the encrypted profile of the installed app.
  const persistSenders = options.persistSenders !== false && !isInstalled();
  const current = readMailDisplayPreferences();
  const next = { ...mailDisplayDefaults, mailKnownSenders: [], ...validMailDisplayValues(values) };
  const initial = !loaded;
  loaded = true;
  knownSenders = [...next.mailKnownSenders];
  const stored = { ...next };
  if (!persistSenders) delete stored.mailKnownSenders;
  try {
    storage()?.setItem(legacyKey, next.mailDisplay);
    storage()?.setItem(optionsKey, JSON.stringify(stored));
  } catch {
    // A full or blocked storage only costs the head start of the next page load.
  }
  if (initial || JSON.stringify(current) !== JSON.stringify(next)) {
    globalThis.window?.dispatchEvent(new CustomEvent('mail-display-changed', { detail: { initial } }));
  }
  return next;
}

export function mailDisplayPreferencesReady() {
  return loaded;
}
