// The host's back step: close the dialog the user worked in last, else step back in the mail view.

const focusOrder = [];

function noteFocus(event) {
  const dialog = event.target instanceof Element ? event.target.closest('dialog') : null;
  if (!dialog) return;
  const index = focusOrder.indexOf(dialog);
  if (index >= 0) focusOrder.splice(index, 1);
  focusOrder.push(dialog);
}

function lastDialog() {
  const open = [...document.querySelectorAll('dialog[open]')];
  if (open.length === 0) return null;
  for (let index = focusOrder.length - 1; index >= 0; index -= 1) {
    if (open.includes(focusOrder[index])) return focusOrder[index];
  }
  return open[open.length - 1];
}

export function stepBack(overview) {
  const dialog = lastDialog();
  if (dialog) {
    // A cancel handler may keep the dialog open (unsaved input, a settings panel).
    const cancel = new Event('cancel', { cancelable: true });
    if (dialog.dispatchEvent(cancel)) dialog.close();
    return true;
  }
  return Boolean(overview?.());
}

export function installBackNavigation(overview) {
  document.addEventListener('focusin', noteFocus);
  window.__quillmarchBack = () => stepBack(overview);
  return window.__quillmarchBack;
}
