// Shared (team) mailboxes of the cloud account.
import { invoke } from './native.js';
import { formAccepted, element } from './shared.js';

// One payload to the account server's team endpoint; the reply comes back unchanged.
export function teamRequest(payload) {
  return invoke('cloud_team', { payload });
}

const roleNames = { owner: 'Eigentümer', write: 'Lesen und Schreiben' };
const memberRole = (role) => (role === 'read' ? 'Nur Lesen' : 'Lesen und Schreiben');

function button(text, className = 'button') {
  const node = element('button', className, text);
  node.type = 'button';
  return node;
}

export function openTeam(toast = () => {}) {
  const dialog = document.createElement('dialog');
  dialog.className = 'security-dialog';
  dialog.setAttribute('aria-label', 'Gemeinsame Postfächer');
  dialog.innerHTML = `<div class="dialog-form">
      <div class="dialog-header"><h2>Gemeinsame Postfächer</h2>
        <button type="button" class="button quiet" data-team-close>Schließen</button></div>
      <p class="field-hint">Mitglieder benötigen ein Konto auf demselben Server. Zugangsdaten bleiben auf dem Server. Freigaben werden nicht per E-Mail verschickt.</p>
      <div class="security-content"></div>
      <p class="form-error" role="alert"></p>
    </div>`;
  const content = dialog.querySelector('.security-content');
  const errorLine = dialog.querySelector('.form-error');
  dialog.querySelector('[data-team-close]').addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();

  // Every action: all buttons off, the work, a new rendering and the event for the account
  // list; the buttons come back in every case.
  const act = async (work) => {
    const buttons = [...dialog.querySelectorAll('button')];
    for (const node of buttons) node.disabled = true;
    errorLine.textContent = '';
    try {
      await work();
      await render();
      window.dispatchEvent(new Event('team-changed'));
    } catch (error) {
      errorLine.textContent = error.message;
    } finally {
      for (const node of buttons) node.disabled = false;
    }
  };

  function memberBox(entry, members) {
    content.querySelector('.team-members')?.remove();
    const box = element('div', 'team-members');
    if (members.length === 0) box.append(element('p', 'field-hint', 'Noch keine Mitglieder.'));
    for (const member of members) {
      const line = element('div', 'team-member');
      line.append(element('span', '', `${member?.email ?? ''} · ${memberRole(member?.role)}`));
      const remove = button('Entfernen', 'button quiet small');
      remove.addEventListener('click', () => act(() => teamRequest({ operation: 'revoke', id: entry.id, email: member?.email })));
      line.append(remove);
      box.append(line);
    }
    const form = element('form', 'account-form');
    form.noValidate = true;
    form.innerHTML = `<label>Konto-E-Mail<input type="email" name="email" required autocomplete="off" /></label>
      <label>Rolle<select name="role"><option value="read">Nur Lesen</option><option value="write">Lesen und Schreiben</option></select></label>
      <div class="rn-buttons"><button type="submit" class="button">Zugriff speichern</button></div>
      <p class="field-hint">Erneutes Speichern ändert die Rolle eines bestehenden Mitglieds.</p>`;
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (!formAccepted(form, errorLine)) return;
      const email = form.elements.namedItem('email').value;
      const role = form.elements.namedItem('role').value;
      act(() => teamRequest({ operation: 'grant', id: entry.id, email, role }));
    });
    box.append(form);
    return box;
  }

  function entryOf(shared) {
    const entry = element('div', 'team-entry');
    entry.append(element('strong', '', shared?.name ?? ''));
    entry.append(element('span', 'field-hint', `${shared?.email ?? ''} · ${roleNames[shared?.role] ?? 'Nur Lesen'}`));
    if (shared?.role === 'owner') {
      const actions = element('div', 'rn-buttons');
      const members = button('Mitglieder verwalten');
      members.addEventListener('click', async () => {
        errorLine.textContent = '';
        try {
          const answer = await teamRequest({ operation: 'members', id: shared.id });
          if (!entry.isConnected) return;
          entry.append(memberBox(shared, Array.isArray(answer?.members) ? answer.members : []));
        } catch (error) {
          errorLine.textContent = error.message;
        }
      });
      const end = button('Freigabe beenden');
      end.addEventListener('click', () => {
        if (!window.confirm('Freigabe für alle Mitglieder beenden? Die Nachrichten beim Mailanbieter bleiben erhalten.')) return;
        act(() => teamRequest({ operation: 'delete', id: shared.id }));
      });
      actions.append(members, end);
      entry.append(actions);
    }
    return entry;
  }

  async function render() {
    const [shared, list] = await Promise.all([teamRequest({ operation: 'list' }), invoke('account_list')]);
    if (!dialog.open) return;
    const own = (Array.isArray(list?.accounts) ? list.accounts : []).filter((account) => !account?.shared);
    const form = element('form', 'account-form');
    form.noValidate = true;
    form.innerHTML = `<h3>Eigenes Postfach bereitstellen</h3>
      <label>Postfach<select name="accountId" required></select></label>
      <label>Anzeigename<input name="name" required maxlength="200" placeholder="Zum Beispiel Büro" autocomplete="off" /></label>
      <div class="rn-buttons"><button type="submit" class="button primary">Postfach bereitstellen</button></div>`;
    const select = form.elements.namedItem('accountId');
    for (const account of own) {
      const option = element('option', '', account.email ?? '');
      option.value = account.id ?? '';
      select.append(option);
    }
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (!formAccepted(form, errorLine)) return;
      const accountId = select.value;
      const name = form.elements.namedItem('name').value;
      act(async () => {
        await invoke('cloud_sync', { direction: 'auto' });
        await teamRequest({ operation: 'create', accountId, name });
        toast('Gemeinsames Postfach angelegt.');
      });
    });
    const entries = Array.isArray(shared) ? shared : [];
    const nodes = entries.length > 0 ? entries.map(entryOf) : [element('p', 'field-hint', 'Noch keine gemeinsamen Postfächer.')];
    content.replaceChildren(form, ...nodes);
  }

  render().catch((error) => {
    errorLine.textContent = error.message;
  });
  return dialog;
}
