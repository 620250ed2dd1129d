// The writing assistant: its settings dialog, the summary and style-example actions of the reading
// view, and the reply and revision actions of the composer. Mail text leaves the page only when
// the user starts an action; what the AI server answers is shown as text.
import { invoke, isInstalled } from './native.js';
import { icon } from './icons.js';
import { formAccepted } from './shared.js';
import { formatMail } from './formatting.js';
import { replySuggestion } from './reply-suggestion.js';
import { managedGenerate } from './managed-ai.js';

const bridge = isInstalled();
export const defaultBaseUrl = 'https://api.openai.com/v1';
const defaultModel = 'gpt-5-mini';
const demoDelay = 450;
const revisionLimit = 5000;

const aiOff = 'KI-Funktionen sind ausgeschaltet.';
const notSetUp = 'Bitte richte den Schreibassistenten ein und starte die Aktion anschließend erneut.';
const noSpeech = 'Nutze die Mikrofontaste deiner Bildschirmtastatur.';
const speechFailed = 'Spracheingabe nicht verfügbar. Nutze alternativ die Mikrofontaste deiner Tastatur.';
const systemSpeech = 'Spracheingabe des Systems geöffnet. Sprich deinen Änderungswunsch.';

const text = (value) => (typeof value === 'string' ? value : '');

// The examples of the text area: split at every line that holds only "---", trimmed, empty ones
// dropped.
export function splitExamples(value) {
  return String(value ?? '')
    .split(/^[ \t]*---[ \t]*$/m)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}

export const joinExamples = (examples) => (Array.isArray(examples) ? examples : []).join('\n\n---\n\n');

// What every action sends about the mail: its subject, text and sender, empty when missing.
export function messageInput(message) {
  const from = message?.from;
  return {
    subject: text(message?.subject),
    body: text(message?.body),
    from: from !== null && typeof from === 'object' && !Array.isArray(from) ? from : {},
  };
}

function firstName(from) {
  const name = text(from?.name).trim();
  if (name !== '') return name.split(/\s+/u)[0];
  return text(from?.address).split('@')[0].trim();
}

// The browser preview's marked answers.
export function demoText(mode, message, draft, instruction) {
  if (mode === 'summary') {
    const lines = text(message?.body)
      .split(/\r?\n/)
      .map((line) => line.trim())
      .filter((line) => line.length > 25)
      .slice(0, 2);
    return [
      'KI-Demo – Beispielzusammenfassung',
      '',
      `• ${text(message?.subject) || '(Ohne Betreff)'}`,
      ...lines.map((line) => `• ${line}`),
      '',
      'In der installierten App erstellt das konfigurierte Modell die Zusammenfassung.',
    ].join('\n');
  }
  if (mode === 'reply') {
    const name = firstName(message?.from);
    return [
      name ? `Hallo ${name},` : 'Hallo,',
      '',
      'vielen Dank für deine Nachricht. Ich schaue sie mir an und melde mich in Kürze bei dir.',
      '',
      'Viele Grüße',
      '',
      '[KI-Demo: Dies ist ein Beispielvorschlag. In der installierten App schreibt das konfigurierte Modell in deinem Stil.]',
    ].join('\n');
  }
  return `${text(draft)}\n\n[KI-Demo: Änderungswunsch „${text(instruction)}“ erhalten. Die echte Überarbeitung ist in der installierten App mit API-Schlüssel verfügbar.]`;
}

const configured = () => window.dispatchEvent(new Event('assistant-configured'));
const messageKey = (message) => JSON.stringify([message?.accountId ?? '', message?.folder ?? '', message?.id ?? '']);

export class WritingAssistant {
  constructor(toast = () => {}, openComposer = () => {}, markDirty = () => {}) {
    this.toast = toast;
    this.openComposer = openComposer;
    this.markDirty = markDirty;
    // The last summary of the reading view, shown again when the same message is drawn anew.
    this.summary = null;
    this.summarizing = null;
  }

  async status() {
    if (!bridge) {
      return { configured: false, model: defaultModel, baseUrl: '', protocol: 'responses', anonymous: false, examples: [], managed: false, enabled: true };
    }
    const [status, preferences] = await Promise.all([invoke('ai_status'), invoke('ai_preferences')]);
    const managed = preferences?.managed === true;
    const examples = managed ? preferences?.managedExamples : status?.examples;
    return {
      configured: status?.configured === true,
      model: text(status?.model),
      baseUrl: text(status?.baseUrl),
      protocol: status?.protocol === 'chat-completions' ? 'chat-completions' : 'responses',
      anonymous: status?.anonymous === true,
      examples: Array.isArray(examples) ? examples.filter((example) => typeof example === 'string') : [],
      managed,
      enabled: preferences?.enabled !== false,
    };
  }

  async configure() {
    let status;
    try {
      status = await this.status();
    } catch (error) {
      this.toast(error.message, true);
      return;
    }
    const dialog = document.getElementById('ai-dialog');
    dialog.innerHTML = `<form class="dialog-form ai-settings" novalidate>
      <div class="dialog-header"><h2 id="ai-title">Dein Schreibassistent</h2>
        <button type="button" class="icon-button" data-ai-close aria-label="Schließen">${icon('close')}</button></div>
      ${
        bridge
          ? `<div class="info-box ai-managed-box"><label class="checkbox-label"><input type="checkbox" id="ai-managed" /> KI des Quillmarch-Kontos verwenden</label>
        <p class="field-hint">Schreibaktionen laufen dann über den KI-Dienst deines Quillmarch-Kontos, ohne eigenen API-Schlüssel. Mailtext und Entwurf gehen erst bei einer Aktion an den Dienst und werden nicht ins Wissensarchiv übernommen.</p></div>`
          : ''
      }
      <div class="settings-intro"><strong>Hilft beim Schreiben. Klingt nach dir.</strong>
        <p>Der Assistent fasst Mails zusammen und orientiert Antwortentwürfe an deinen ausgewählten Schreibbeispielen.</p></div>
      <fieldset class="ai-protocol"><legend>KI-Schnittstelle</legend>
        <label class="checkbox-label"><input type="radio" name="protocol" value="responses" /> OpenAI Responses</label>
        <label class="checkbox-label"><input type="radio" name="protocol" value="chat-completions" /> OpenAI-kompatibel · Chat Completions</label></fieldset>
      <label>API-Basisadresse<input name="baseUrl" type="text" inputmode="url" required autocomplete="off" placeholder="https://ki.example.org/v1" /></label>
      <p class="field-hint">Die Basisadresse enthält häufig /v1. Den Endpunkt /responses oder /chat/completions ergänzt Quillmarch. Lokale Server (zum Beispiel http://127.0.0.1:11434/v1) erreichst du über die installierte App.</p>
      <label class="checkbox-label"><input type="checkbox" name="anonymous" /> Ohne API-Schlüssel verwenden</label>
      <label>API-Schlüssel<input name="apiKey" type="password" autocomplete="off" placeholder="${status.configured ? 'Beim gleichen Server: Schlüssel behalten' : 'API-Schlüssel eingeben'}" /></label>
      <label>Modell<input name="model" required autocomplete="off" /></label>
      ${
        status.configured
          ? ''
          : '<label>App-Passwort<input name="masterPassword" type="password" minlength="8" autocomplete="new-password" placeholder="Zum Verschlüsseln, falls noch kein Postfach eingerichtet" /></label>'
      }
      <div class="style-examples"><label>Eigene Antworten als Schreibbeispiele<textarea name="examples" rows="7" placeholder="Füge hier 3–5 typische Antworten von dir ein. Trenne die Beispiele jeweils durch eine Zeile mit ---."></textarea></label>
        <p class="field-hint">Im Ordner „Gesendet“ kannst du geöffnete Antworten auch direkt als Stilbeispiel übernehmen.</p></div>
      <p class="ai-note">Erst beim Klick auf eine KI-Aktion werden die aktuelle Mail und gegebenenfalls Entwurf, Änderungswunsch und Schreibbeispiele an deinen eingestellten KI-Server übermittelt. Anhänge werden nicht mitgeschickt. Nutzung und Datenverarbeitung richten sich nach deinem KI-Anbieter.</p>
      ${bridge ? '' : '<div class="info-box">Die Browser-Vorschau enthält eine gekennzeichnete KI-Demo. Deinen Schlüssel speicherst du in der installierten App.</div>'}
      <p class="form-error" id="ai-error" role="alert"></p>
      <div class="dialog-footer"><button type="submit" class="button primary"${bridge ? '' : ' disabled'}>Einstellungen speichern</button></div>
    </form>`;
    const form = dialog.querySelector('form');
    const fields = form.elements;
    const error = dialog.querySelector('#ai-error');
    const save = form.querySelector('[type=submit]');
    // Texts of the profile go in as values, never as markup.
    fields.baseUrl.value = status.baseUrl || defaultBaseUrl;
    fields.model.value = status.model || defaultModel;
    fields.examples.value = joinExamples(status.examples);
    form.querySelector(`[name=protocol][value="${status.protocol}"]`).checked = true;
    fields.anonymous.checked = status.anonymous;
    const keyState = () => {
      fields.apiKey.disabled = fields.anonymous.checked;
      if (fields.anonymous.checked) fields.apiKey.value = '';
    };
    keyState();
    fields.anonymous.addEventListener('change', keyState);
    dialog.querySelector('[data-ai-close]').addEventListener('click', () => dialog.close());

    const managed = dialog.querySelector('#ai-managed');
    if (managed) {
      managed.checked = status.managed;
      managed.addEventListener('change', async () => {
        const enabled = managed.checked;
        managed.disabled = true;
        try {
          await invoke('ai_managed_set', { enabled });
          this.toast(enabled ? 'KI des Quillmarch-Kontos ausgewählt.' : 'Eigener KI-Server ausgewählt.');
          configured();
        } catch (failure) {
          managed.checked = !enabled;
          this.toast(failure.message, true);
        } finally {
          managed.disabled = false;
        }
      });
    }

    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (save.disabled) return;
      const examples = splitExamples(fields.examples.value);
      const viaAccount = managed?.checked === true;
      if (!viaAccount && !formAccepted(form, error)) return;
      error.textContent = '';
      save.disabled = true;
      try {
        if (viaAccount) {
          await invoke('ai_managed_set', { enabled: true, examples });
          dialog.close();
          this.toast('KI des Quillmarch-Kontos eingerichtet.');
        } else {
          const config = {
            apiKey: fields.anonymous.checked ? '' : fields.apiKey.value,
            model: fields.model.value,
            examples,
            baseUrl: fields.baseUrl.value,
            protocol: form.querySelector('[name=protocol]:checked')?.value ?? 'responses',
            anonymous: fields.anonymous.checked,
          };
          await invoke('ai_configure', { config, masterPassword: fields.masterPassword?.value ?? '' });
          dialog.close();
          this.toast('Schreibassistent eingerichtet.');
        }
        configured();
      } catch (failure) {
        error.textContent = failure.message;
      } finally {
        save.disabled = false;
      }
    });
    if (!dialog.open) dialog.showModal();
  }

  async generate(mode, message = null, draft = '', instruction = '') {
    const input = { mode, message: messageInput(message), draft: text(draft), instruction: text(instruction) };
    if (!bridge) {
      await new Promise((resolve) => setTimeout(resolve, demoDelay));
      return demoText(mode, input.message, input.draft, input.instruction);
    }
    const status = await this.status();
    if (!status.enabled) throw new Error(aiOff);
    if (status.managed) return managedGenerate(mode, input.message, input.draft, input.instruction, status.examples);
    if (!status.configured) {
      this.configure();
      throw new Error(notSetUp);
    }
    const answer = await invoke('ai_request', input);
    return text(answer);
  }

  bindReader(message, sent = false) {
    const card = document.querySelector('.reader-card');
    const toolbar = card?.querySelector('.reader-toolbar');
    if (!card || !toolbar || !message) return;
    const key = messageKey(message);
    const strip = document.createElement('div');
    strip.className = 'ai-strip';
    strip.innerHTML =
      `<button type="button" class="button small" id="summarize">${icon('spark')}<span>Kurz zusammenfassen</span></button>` +
      (sent ? '<button type="button" class="button small" id="learn-style">Als Stilbeispiel übernehmen</button>' : '');
    toolbar.after(strip);
    const summarize = strip.querySelector('#summarize');
    const showBusy = (button, busy) => {
      button.disabled = busy;
      button.querySelector('span').textContent = busy ? 'Wird zusammengefasst …' : 'Kurz zusammenfassen';
    };
    if (this.summarizing === key) showBusy(summarize, true);
    if (this.summary && this.summary.key !== key) this.summary = null;
    if (this.summary) this.showSummary(card, this.summary.text);

    summarize.addEventListener('click', async () => {
      if (this.summarizing === key) return;
      this.summarizing = key;
      showBusy(summarize, true);
      try {
        const summary = await this.generate('summary', message, '', '');
        // Only into the reading view of the same message, also when it was drawn anew meanwhile.
        const shown = document.querySelector('.reader-card');
        if (shown && this.readerKey === key) {
          this.summary = { key, text: summary };
          this.showSummary(shown, summary);
        }
      } catch (failure) {
        this.toast(failure.message, true);
      } finally {
        if (this.summarizing === key) this.summarizing = null;
        const current = document.getElementById('summarize');
        if (current) showBusy(current, false);
      }
    });

    strip.querySelector('#learn-style')?.addEventListener('click', async (event) => {
      const button = event.currentTarget;
      if (!bridge) {
        this.toast('In der installierten App wird diese Antwort als Stilbeispiel gespeichert.');
        return;
      }
      button.disabled = true;
      try {
        await invoke('ai_add_example', { text: text(message.body) });
        this.toast('Antwort als Schreibbeispiel gespeichert.');
      } catch (failure) {
        this.toast(failure.message, true);
      } finally {
        button.disabled = false;
      }
    });
    this.readerKey = key;
  }

  showSummary(card, summary) {
    let section = card.querySelector('.ai-summary');
    if (!section) {
      section = document.createElement('section');
      section.className = 'ai-summary';
      section.setAttribute('aria-label', 'KI-Zusammenfassung');
      section.innerHTML = `<p class="suggestion-heading">${icon('spark')}<strong>KI-Zusammenfassung</strong></p><div class="formatted-mail ai-output"></div>`;
      const body = card.querySelector('.mail-display-controls') ?? card.querySelector('.message-body');
      if (body) body.before(section);
      else card.querySelector('.reader-content')?.append(section);
    }
    // The formatter escapes every character of the text; only its own markup comes through.
    section.querySelector('.ai-output').innerHTML = formatMail(summary);
  }

  bindComposer(message, form, reply = false) {
    const body = form?.elements?.body;
    if (!body) return;
    const box = document.createElement('section');
    box.className = 'ai-revise';
    box.setAttribute('aria-label', 'Schreibassistent');
    box.innerHTML =
      (reply ? '<button type="button" class="button small" id="ai-reply">Antwort in meinem Stil vorschlagen</button>' : '') +
      '<label for="revision">Entwurf überarbeiten</label>' +
      `<div class="ai-revise-row"><input id="revision" name="revision" type="text" maxlength="${revisionLimit}" autocomplete="off" placeholder="Zum Beispiel: Kürzer und etwas lockerer." />` +
      `<button type="button" class="icon-button" id="dictate" aria-label="Änderungswunsch diktieren" title="Änderungswunsch diktieren">${icon('mic')}</button>` +
      '<button type="button" class="button small" id="revise-draft">Überarbeiten</button></div>';
    body.after(box);
    const revision = box.querySelector('#revision');
    const microphone = box.querySelector('#dictate');
    const actions = [...box.querySelectorAll('#ai-reply, #revise-draft')];
    let running = false;
    let suggestion = null;

    const setRunning = (value) => {
      running = value;
      for (const button of actions) button.disabled = value;
      if (!microphone.classList.contains('listening') && !microphone.dataset.asking) microphone.disabled = value;
    };

    const run = async (mode, instruction) => {
      if (running) return;
      setRunning(true);
      if (!suggestion?.live()) {
        suggestion = replySuggestion(form, { id: 'ai', label: bridge ? 'KI-Vorschlag' : 'KI-Vorschlag · Demo', dirty: this.markDirty });
      }
      const shown = suggestion;
      shown.setStatus('Vorschlag wird erstellt …');
      try {
        const answer = await this.generate(mode, message, body.value, instruction);
        if (shown.live()) shown.setText(answer);
      } catch (failure) {
        if (shown.live()) shown.setStatus(failure.message);
      } finally {
        setRunning(false);
      }
    };

    box.querySelector('#ai-reply')?.addEventListener('click', () => run('reply', ''));
    box.querySelector('#revise-draft').addEventListener('click', () => {
      const wish = revision.value.trim();
      if (wish === '') {
        revision.focus();
        return;
      }
      run('revise', wish);
    });

    const append = (spoken) => {
      const words = text(spoken).trim();
      if (words === '') return;
      revision.value = (revision.value ? `${revision.value} ${words}` : words).slice(0, revisionLimit);
    };
    microphone.addEventListener('click', async () => {
      revision.focus();
      if (bridge) {
        microphone.disabled = true;
        microphone.dataset.asking = 'true';
        try {
          const answer = await invoke('dictate');
          append(answer?.text);
          if (answer?.system === true) this.toast(systemSpeech);
        } catch (failure) {
          this.toast(failure.message, true);
        } finally {
          delete microphone.dataset.asking;
          microphone.disabled = running;
        }
        return;
      }
      const Recognition = globalThis.SpeechRecognition ?? globalThis.webkitSpeechRecognition;
      if (typeof Recognition !== 'function') {
        this.toast(noSpeech);
        return;
      }
      const listening = (on) => {
        microphone.classList.toggle('listening', on);
        microphone.disabled = on || running;
      };
      let recognition;
      try {
        recognition = new Recognition();
        recognition.lang = 'de-DE';
        recognition.interimResults = false;
        recognition.continuous = false;
        recognition.maxAlternatives = 1;
        recognition.onresult = (event) => {
          const result = event.results?.[0];
          if (result?.isFinal !== false) append(result?.[0]?.transcript);
        };
        recognition.onerror = () => this.toast(speechFailed, true);
        recognition.onend = () => listening(false);
        listening(true);
        recognition.start();
      } catch {
        listening(false);
        this.toast(speechFailed, true);
      }
    });
  }
}
