// Modal dialogs: a question to confirm, and a form shown over the page.
import {h} from './dom.js';

// Shows `content` (elements) in a modal dialog with the given buttons; resolves with the value
// of the button chosen, or '' when the dialog was closed with Escape.
export function modal(title, content, buttons) {
  return new Promise((resolve) => {
    const heading = h('h2', {}, title);
    const row = h('div', {class: 'actions'});
    const dialog = h('dialog', {'aria-label': title}, heading, content, row);
    for (const [value, label, primary] of buttons) {
      const button = h('button', {type: 'button', class: primary ? '' : 'secondary', value}, label);
      button.addEventListener('click', () => dialog.close(value));
      row.append(button);
    }
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(dialog.returnValue);
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}

// Asks to confirm `text`; resolves true when confirmed.
export async function confirmDialog(title, text, confirmLabel) {
  const answer = await modal(title, h('p', {}, text), [['no', 'Cancel', false], ['yes', confirmLabel, true]]);
  return answer === 'yes';
}
