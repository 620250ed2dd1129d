// Presets of the account form: known servers and a hint per mail provider.

export const mailProviders = Object.freeze([
  { id: 'custom', name: 'Anderer Anbieter · IMAP / SMTP', hint: 'Server und Anmeldung kannst du frei eintragen.' },
  {
    id: 'mailbox',
    name: 'mailbox.org',
    imap: 'imap.mailbox.org',
    smtp: 'smtp.mailbox.org',
    port: 587,
    hint: 'Verwende deine vollständige E-Mail-Adresse und dein Mail- oder App-Passwort.',
  },
  {
    id: 'gmail',
    name: 'Gmail / Google Workspace',
    imap: 'imap.gmail.com',
    smtp: 'smtp.gmail.com',
    port: 587,
    hint: 'Hier wird ein Google-App-Passwort benötigt. Dein Konto muss App-Passwörter und IMAP erlauben.',
  },
  {
    id: 'icloud',
    name: 'Apple iCloud Mail',
    imap: 'imap.mail.me.com',
    smtp: 'smtp.mail.me.com',
    port: 587,
    hint: 'Verwende ein anwendungsspezifisches Apple-Passwort. Bei eigener Domain kann die IMAP-Anmeldung von der Absenderadresse abweichen.',
  },
  {
    id: 'outlook',
    name: 'Outlook / Microsoft 365',
    hint: 'Für Microsoft verwende den Button „Outlook / Microsoft 365 verbinden“ unterhalb des Formulars.',
  },
].map((preset) => Object.freeze(preset)));

function setValue(form, name, value) {
  const field = form.elements.namedItem(name);
  if (field) field.value = String(value);
}

export function bindProviderPresets(form) {
  if (!form) return;
  const select = form.elements.namedItem('provider');
  const hint = form.querySelector('#provider-hint');
  if (!select) return;
  if (select.options.length === 0) {
    for (const preset of mailProviders) select.add(new Option(preset.name, preset.id));
  }
  const presetOf = (id) => mailProviders.find((preset) => preset.id === id) ?? mailProviders[0];
  const imapHost = String(form.elements.namedItem('imapHost')?.value ?? '').trim().toLowerCase();
  const start = mailProviders.find((preset) => preset.imap && preset.imap === imapHost) ?? mailProviders[0];
  select.value = start.id;
  if (hint) hint.textContent = start.hint;
  select.addEventListener('change', () => {
    const preset = presetOf(select.value);
    if (hint) hint.textContent = preset.hint;
    if (!preset.imap) return;
    setValue(form, 'imapHost', preset.imap);
    setValue(form, 'imapPort', 993);
    setValue(form, 'smtpHost', preset.smtp);
    setValue(form, 'smtpPort', preset.port);
  });
}
