// The writing assistant's, the managed AI's and the semantic search's commands on the fake
// command side of fake-native.mjs, answered the way the native commands answer them (their checks
// and sentences), over a small state the test can read and change:
//
//   const ai = installAssistant(native, { configured: true, ridgeNote: true });
//   ai.reply = ({ mode }) => 'Text';         // what ai_request answers (or throws)
//   ai.managedJob = [{ status: 'queued' }, { status: 'completed', text: 'T' }]   // start, polls...
//   ai.semantic.status = { indexed: 12, pending: 3, failed: 0 };   // or a function of the account id
//   ai.semantic.modelsError = 'Satz';        // "models" fails with it
//   ai.semantic.hits = [...];
//
// The profile's AI switch is the fake's own `ai_disabled`, so `ai_set_enabled` stays the fake's.
const copy = (value) => structuredClone(value);

export const aiOff = 'KI-Funktionen sind ausgeschaltet.';
export const dictateFails = 'Spracheingabe ist auf diesem Desktop nicht verfügbar.';

export function installAssistant(native, options = {}) {
  const ai = {
    config: options.configured
      ? { apiKey: 'gespeichert', model: 'klein', baseUrl: 'https://ki.quill.test/v1', protocol: 'responses', anonymous: false, examples: [], ...options.config }
      : null,
    managed: options.managed === true,
    managedExamples: options.managedExamples ?? [],
    ridgeNote: options.ridgeNote === true,
    reply: ({ mode }) => `Antwort für ${mode}`,
    // The answers of a managed job in order: the start's, then one per poll (the last repeats).
    managedJob: [{ status: 'completed', text: 'Vom Konto geschrieben.' }],
    dictate: () => {
      throw dictateFails;
    },
    semantic: { status: { indexed: 0, pending: 0, failed: 0, error: null }, hits: [], enqueued: [], models: { models: [{ id: 'ridgenote-embed-1' }] } },
  };
  const disabled = () => native.profile?.data?.ai_disabled === true;
  const unlocked = () => native.unlocked;

  native.overrides.set('ai_preferences', () => {
    if (!unlocked()) return { enabled: true, openai: true, ridgeNote: true };
    return { enabled: !disabled(), managed: ai.managed, managedExamples: copy(ai.managedExamples), openai: ai.config !== null, ridgeNote: ai.ridgeNote };
  });
  native.overrides.set('ai_status', () => {
    if (!ai.config) return { configured: false, model: 'gpt-5-mini', baseUrl: 'https://api.openai.com/v1', protocol: 'responses', anonymous: false, examples: [] };
    const { model, baseUrl, protocol, anonymous, examples } = ai.config;
    return { configured: true, model, baseUrl, protocol, anonymous, examples: copy(examples) };
  });
  native.overrides.set('ai_configure', ({ config, masterPassword }) => {
    if (typeof masterPassword !== 'string') throw 'Ungültiges Feld: masterPassword';
    const baseUrl = String(config?.baseUrl ?? '').trim().replace(/\/+$/, '');
    if (!/^https:\/\/[^/?#@\s]+(\/[^?#]*)?$/.test(baseUrl)) {
      throw 'Bitte eine HTTPS-Adresse ohne Zugangsdaten, Parameter oder Fragment verwenden.';
    }
    if (String(config.model ?? '').trim() === '' || !Array.isArray(config.examples) || config.examples.length > 10) {
      throw 'Bitte ein Modell und höchstens 10 kurze Schreibbeispiele verwenden.';
    }
    let apiKey = String(config.apiKey ?? '').trim();
    if (config.anonymous) apiKey = '';
    else if (apiKey === '') {
      if (!ai.config) throw 'Bitte einen API-Schlüssel eingeben oder „Ohne API-Schlüssel“ auswählen.';
      if (ai.config.baseUrl !== baseUrl) {
        throw 'Beim Wechsel des KI-Servers bitte dessen API-Schlüssel neu eingeben oder „Ohne API-Schlüssel“ auswählen. Der bisherige Schlüssel wird nicht an einen anderen Server übertragen.';
      }
      apiKey = ai.config.apiKey;
    }
    ai.config = { apiKey, model: config.model.trim(), baseUrl, protocol: config.protocol, anonymous: config.anonymous === true, examples: copy(config.examples) };
    return null;
  });
  native.overrides.set('ai_managed_set', ({ enabled, examples }) => {
    if (examples !== undefined) {
      if (!Array.isArray(examples) || examples.length > 10) throw 'Höchstens 10 kurze Schreibbeispiele verwenden.';
      ai.managedExamples = copy(examples);
    }
    ai.managed = enabled === true;
    return null;
  });
  native.overrides.set('ai_request', (args) => {
    if (!['summary', 'reply', 'revise'].includes(args.mode)) throw 'Unbekannte KI-Aktion.';
    if (disabled()) throw aiOff;
    if (!ai.config) throw 'Bitte den Schreibassistenten einrichten.';
    return ai.reply(args);
  });
  native.overrides.set('ai_add_example', ({ text }) => {
    const list = ai.managed ? ai.managedExamples : ai.config?.examples;
    if (!list) throw 'Bitte den Schreibassistenten einrichten.';
    if (list.length >= 10) throw 'Bereits 10 Beispiele vorhanden.';
    list.push(text);
    return null;
  });
  native.overrides.set('cloud_managed_ai', ({ payload }) => {
    if (disabled()) throw aiOff;
    const next = ai.managedJob.length > 1 ? ai.managedJob.shift() : ai.managedJob[0];
    if (typeof next === 'string') throw next;
    return copy(next);
  });
  native.overrides.set('dictate', () => ai.dictate());
  native.overrides.set('semantic_request', ({ accountId, operation, payload }) => {
    native.requestAccount(accountId);
    const off = disabled() || !ai.ridgeNote;
    switch (operation) {
      case 'status': {
        if (off) return { enabled: false, indexed: 0, pending: 0 };
        const status = typeof ai.semantic.status === 'function' ? ai.semantic.status(accountId) : ai.semantic.status;
        return { enabled: true, model: 'ridgenote-embed-1', dimensions: 1024, indexed: 0, pending: 0, failed: 0, error: null, ...copy(status) };
      }
      case 'models':
        if (disabled()) throw aiOff;
        if (!ai.ridgeNote) throw 'Bitte Ridgenote für die optionale semantische Suche einrichten.';
        if (ai.semantic.modelsError) throw ai.semantic.modelsError;
        return copy(ai.semantic.models);
      case 'search':
        if (typeof payload?.query !== 'string') throw 'Ungültiges Feld: query';
        if (off) throw aiOff;
        return { hits: copy(ai.semantic.hits) };
      case 'enqueue': {
        if (off) throw aiOff;
        const ids = payload?.ids;
        if (typeof payload?.folder !== 'string' || !Array.isArray(ids) || ids.length === 0 || ids.length > 100) {
          throw 'Bitte 1–100 geladene Mails zum Indexieren auswählen.';
        }
        ai.semantic.enqueued.push({ accountId, folder: payload.folder, ids: copy(ids) });
        return { enabled: true, indexed: 0, pending: ids.length, failed: 0, error: null };
      }
      default:
        throw 'Unbekannte Suchaktion.';
    }
  });
  return ai;
}
