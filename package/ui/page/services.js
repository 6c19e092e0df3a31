// The Services section: DSM's own ports and the administrator's services, whether each is
// enabled, and where each is published now.
import {h, fill, field, checkbox, link, labelled} from './dom.js';
import {confirmDialog} from './dialog.js';
import {PROVIDERS, MAPPING_STATES, errorWords} from './words.js';

// The providers that publish only the services chosen in their own form.
const CHOOSES_SERVICES = new Set(['tailscale', 'ipv6']);

const ENTRY_STATES = {
  'ready': '✔ Enabled',
  'disabled': '○ Off',
  'conflict': '✖ Port used by DSM',
  'needs-attention': '! DSM\'s ports unknown',
};

export function exposureText(name, port) {
  return `${name} (port ${port}) can then be published: inside your Tailscale tailnet, or on the whole internet ` +
    'through Tailscale Funnel or IPv6, wherever you choose it in that provider\'s form.';
}

// `act(button, errors, key, work)` runs a change as the page runs every action: the button
// disabled meanwhile, the error kept in `errors` under `key`, everything asked again after.
// `daemonDown()` tells that the connection service is not running: its banner says so, and what
// the services would say about publishing (a stale port observation) is not a cause of its own.
export function servicesSection({call, act, refresh, connectionOf, unchanged, errorKey, daemonDown}) {
  const element = h('section', {class: 'panel', id: 'services'});
  const errors = {};

  // Where `entry` is published now: a provider counts only while connected, and Tailscale and
  // IPv6 only for the services chosen when they were connected. A connected one that does not
  // publish it says how to add it.
  function publishedOn(entry) {
    const found = [];
    const missing = [];
    for (const p of PROVIDERS) {
      const c = connectionOf(p.id);
      if (!c || c.state !== 'connected') continue;
      const endpoints = (Array.isArray(c.endpoints) ? c.endpoints : []).filter((e) => e.localPort === entry.port);
      let publishes = endpoints.length > 0;
      if (CHOOSES_SERVICES.has(p.id)) {
        // What the runtime exposes now (its mappings) over what was chosen (the service ids),
        // which a change of the services reaches a moment later.
        const ids = Array.isArray(c.serviceIds) ? c.serviceIds : [];
        publishes = Array.isArray(c.mappings) && c.mappings.length > 0
          ? c.mappings.some((m) => m.localPort === entry.port && m.protocol === entry.protocol)
          : ids.includes(entry.id);
        if (!publishes) missing.push(p.name);
      }
      if (!publishes) continue;
      found.push(h('li', {'data-provider': p.id}, `${p.name}`, endpoints.length ? ': ' : '',
        endpoints.map((e, i) => [i ? ', ' : '', link(e.url)])));
    }
    return [
      found.length ? h('ul', {class: 'plain'}, found) : h('span', {class: 'muted'}, 'Not published'),
      missing.map((name) => h('p', {class: 'hint', 'data-add': name}, `Not on ${name}: add it with ${name} → Change settings.`)),
    ];
  }

  // A provider that publishes chosen services is connected (the services' own state may lag).
  function publishing() {
    return [...CHOOSES_SERVICES].some((id) => connectionOf(id)?.state === 'connected');
  }

  async function setEnabled(button, entry, enabled) {
    if (enabled && !(await confirmDialog(`Enable ${entry.name}?`, exposureText(entry.name, entry.port), 'Enable'))) return;
    await act(button, errors, entry.id, () => {
      if (entry.source === 'dsm') {
        return call('ports.dsmset', {id: entry.id, enabled, confirmExposure: enabled});
      }
      return call('ports.upsert', {id: entry.id, name: entry.name, protocol: entry.protocol, port: entry.port,
        enabled, confirmExposure: enabled});
    });
  }

  // The form to add a service (entry null) or change one; stays open until saved or cancelled.
  function editor(entry) {
    const name = field('Name', {value: entry?.name ?? '', maxlength: '80', required: true, autocomplete: 'off'});
    const port = field('Port on this NAS', {type: 'number', min: '1', max: '65535', value: entry?.port ?? '', required: true});
    const protocolId = 'svc-protocol';
    const protocol = h('select', {id: protocolId},
      [['https', 'HTTPS (a web page over TLS)'], ['http', 'HTTP (a web page)'], ['tcp', 'TCP (any other service)']]
        .map(([v, t]) => h('option', {value: v}, t)));
    protocol.value = entry?.protocol ?? 'https';
    const enabled = checkbox('Enabled: Tailscale and IPv6 may publish it, once chosen in their form', {checked: entry?.enabled ?? false});
    const confirm = checkbox('', {});
    const confirmLabel = confirm.row.querySelector('label');
    const syncConfirm = () => {
      confirm.row.hidden = !enabled.input.checked;
      confirmLabel.textContent = `I confirm: ${exposureText(name.input.value || 'this service', port.input.value || '?')}`;
    };
    for (const el of [enabled.input, name.input, port.input]) el.addEventListener('input', syncConfirm);
    syncConfirm();
    const error = h('p', {class: 'error', role: 'alert', hidden: true});
    const save = h('button', {type: 'submit'}, 'Save');
    const cancel = h('button', {type: 'button', class: 'secondary'}, 'Cancel');
    const form = h('form', {},
      h('h2', {}, entry ? `Change ${entry.name}` : 'Add a service'),
      name.row, h('div', {class: 'field'}, h('label', {for: protocolId}, 'Kind'), protocol), port.row,
      enabled.row, confirm.row, error, h('div', {class: 'actions'}, save, cancel));
    const dialog = h('dialog', {'aria-label': entry ? `Change ${entry.name}` : 'Add a service'}, form);
    cancel.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => dialog.remove());
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      error.hidden = true;
      if (enabled.input.checked && !confirm.input.checked) {
        error.hidden = false;
        error.textContent = 'Confirm the exposure to enable this service, or leave it off for now.';
        return;
      }
      const input = {name: name.input.value.trim(), protocol: protocol.value, port: Number(port.input.value),
        enabled: enabled.input.checked, confirmExposure: enabled.input.checked && confirm.input.checked};
      if (entry) input.id = entry.id;
      save.disabled = true;
      try {
        await call('ports.upsert', input);
      } catch (e) {
        error.hidden = false;
        error.textContent = errorWords(e);
        save.disabled = false;
        return;
      }
      dialog.close();
      refresh();
    });
    document.body.append(dialog);
    dialog.showModal();
  }

  function row(entry, down) {
    const actions = h('td', {class: 'actions'});
    const toggle = h('button', {type: 'button', class: 'secondary', 'data-key': `toggle-${entry.id}`},
      entry.enabled ? 'Turn off' : 'Enable');
    toggle.addEventListener('click', () => setEnabled(toggle, entry, !entry.enabled));
    if (entry.port === null && !entry.enabled) toggle.disabled = true;
    actions.append(toggle);
    if (entry.source === 'custom') {
      const edit = h('button', {type: 'button', class: 'secondary', 'data-key': `edit-${entry.id}`}, 'Edit');
      edit.addEventListener('click', () => editor(entry));
      const remove = h('button', {type: 'button', class: 'secondary', 'data-key': `delete-${entry.id}`}, 'Delete');
      remove.addEventListener('click', async () => {
        if (!(await confirmDialog(`Delete ${entry.name}?`, `${entry.name} is removed and no longer published anywhere.`, 'Delete'))) return;
        act(remove, errors, entry.id, () => call('ports.delete', {id: entry.id}));
      });
      actions.append(edit, remove);
    }
    if (errors[entry.id]) actions.append(h('p', {class: 'error', role: 'alert'}, errorWords(errors[entry.id])));
    return h('tr', {},
      h('th', {scope: 'row'}, entry.name),
      h('td', {}, entry.protocol.toUpperCase()),
      h('td', {}, entry.port === null ? 'unknown' : String(entry.port)),
      h('td', {}, down && entry.state === 'needs-attention' ? (entry.enabled ? ENTRY_STATES.ready : ENTRY_STATES.disabled)
        : ENTRY_STATES[entry.state] ?? entry.state),
      h('td', {}, entry.enabled && !down ? publishedOn(entry) : h('span', {class: 'muted'}, '—')),
      actions);
  }

  function render(state) {
    const snapshot = state.ports;
    const down = daemonDown();
    if (unchanged('services', [snapshot, errorKey(state.portsError), state.status, down,
      Object.entries(errors).map(([k, e]) => [k, errorKey(e)])])) {
      return;
    }
    const portsError = state.portsError && state.portsError.code !== 'network' &&
      !(down && state.portsError.code === 'port_detection_unavailable') ? state.portsError : null;
    const add = h('button', {type: 'button', 'data-key': 'service-add'}, 'Add a service…');
    add.addEventListener('click', () => editor(null));
    fill(element,
      h('h2', {}, 'Services'),
      h('p', {class: 'muted'}, 'What the providers may publish: DSM\'s own web ports and other services of this NAS. ' +
        'Cloudflare Tunnel always serves DSM\'s web interface. Tailscale and IPv6 publish the enabled services you choose ' +
        'in their own form: to add one later, use Change settings on their card. ' +
        'NetBird peers reach whatever the management server\'s policy allows.'),
      portsError ? h('p', {class: 'error', role: 'alert'}, errorWords(portsError)) : null,
      snapshot ? [
        down || (snapshot.mappingState === 'pending-provider' && publishing()) ? null
          : h('p', {class: 'note'}, MAPPING_STATES[snapshot.mappingState] ?? ''),
        h('div', {class: 'scroll'}, labelled(h('table', {class: 'rows'},
          h('thead', {}, h('tr', {}, ['Service', 'Kind', 'Port', 'Setting', 'Published on', 'Actions']
            .map((t) => h('th', {scope: 'col'}, t)))),
          h('tbody', {}, snapshot.entries.map((e) => row(e, down)))))),
      ] : null,
      h('div', {class: 'actions'}, add));
  }

  return {element, render};
}
