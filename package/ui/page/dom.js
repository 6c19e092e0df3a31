// Building the page's elements. Every text from the daemon or a provider goes in as a text node,
// never as markup, and links are made only for http and https URLs.

// h('p', {class: 'x', onclick: f}, 'text', child) makes an element. Attributes are set as
// attributes (never innerHTML); "on..." members become listeners; null, undefined and false
// attributes and children are left out; arrays of children are flattened.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      el.addEventListener(name.slice(2), value);
    } else if (name === 'value') {
      el.value = value;
    } else if (name === 'checked') {
      el.checked = Boolean(value);
    } else {
      el.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces an element's children.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// The URL as text when it is an absolute http or https URL without user information; null
// otherwise.
export function safeURL(text) {
  if (typeof text !== 'string' || text === '') return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return null;
  if (url.username !== '' || url.password !== '') return null;
  return url.href;
}

// A link that opens in a new tab, or the plain text when the URL is not one to link to.
export function link(url, text) {
  const href = safeURL(url);
  const label = text === undefined ? String(url) : text;
  if (href === null) return h('span', {class: 'url'}, label);
  return h('a', {href, target: '_blank', rel: 'noopener noreferrer'}, label);
}

let ids = 0;
// A fresh id for pairing labels with their controls.
export function uid(prefix) {
  ids += 1;
  return `${prefix}-${ids}`;
}

// A labelled input: returns {row, input}.
export function field(label, attrs, hint) {
  const id = uid('f');
  const input = h('input', {id, ...attrs});
  const hintId = hint ? uid('hint') : null;
  if (hintId) input.setAttribute('aria-describedby', hintId);
  const row = h('div', {class: 'field'}, h('label', {for: id}, label), input,
    hint ? h('p', {class: 'hint', id: hintId}, hint) : null);
  return {row, input};
}

// A checkbox with its label after it: returns {row, input}.
export function checkbox(label, attrs) {
  const id = uid('c');
  const input = h('input', {type: 'checkbox', id, ...attrs});
  return {row: h('div', {class: 'check'}, input, h('label', {for: id}, label)), input};
}

// A group of radio buttons: returns {row, inputs, value()}.
export function radios(legend, name, choices, selected) {
  const inputs = {};
  const group = h('fieldset', {class: 'radios'}, h('legend', {}, legend));
  for (const [value, label] of choices) {
    const id = uid('r');
    const input = h('input', {type: 'radio', id, name, value, checked: value === selected});
    inputs[value] = input;
    group.append(h('div', {class: 'check'}, input, h('label', {for: id}, label)));
  }
  return {
    row: group,
    inputs,
    value: () => Object.values(inputs).find((i) => i.checked)?.value ?? '',
  };
}

// A local date and time for an RFC 3339 text; '' for an empty or unset one.
export function when(text) {
  if (!text || text.startsWith('0001-01-01')) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString();
}

// Gives every body cell of `table` its column's heading as "data-label", so that a narrow screen
// can show each row as label and value.
export function labelled(table) {
  const headings = [...table.querySelectorAll('thead th')].map((th) => th.textContent);
  for (const tr of table.querySelectorAll('tbody tr')) {
    let column = 0;
    for (const cell of tr.children) {
      if (cell.tagName === 'TD') cell.setAttribute('data-label', headings[column] ?? '');
      column += Number(cell.getAttribute('colspan') || 1);
    }
  }
  return table;
}
