// The connect form of each provider, with only that provider's fields. Where the connection
// exposes services to the internet, the form says exactly what becomes reachable and sends
// "confirmExposure" only when the administrator ticked it. Keys and tokens stay in their fields
// only (never in storage) until the connect succeeds or the form is closed, so a refusal does not
// make the administrator paste them again.
import {h, fill, field, checkbox, radios, uid} from './dom.js';
import {PROVIDERS, errorWords, providerName} from './words.js';

const FUNNEL_PORTS = [443, 8443, 10000];

// What Tailscale and IPv6 can publish: the services enabled under Services whose ports are known,
// and DSM's own web ports not enabled yet, which this form enables (with the confirmation) as it
// connects, so a first connect needs nothing further down the page.
function offeredServices(state) {
  const entries = state.ports?.entries ?? [];
  return entries.filter((e) => Number.isInteger(e.port) &&
    (e.state === 'ready' || (e.source === 'dsm' && !e.enabled && e.state === 'disabled')))
    .map((e) => ({...e, pending: e.state !== 'ready'}));
}

// The confirmation that enables DSM's ticked web ports, shown while one is ticked.
function enabling() {
  const confirm = confirmation();
  show(confirm.row, false);
  let pending = [];
  return {
    row: confirm.row,
    input: confirm.input,
    say(chosen) {
      pending = chosen.filter((r) => r.service.pending).map((r) => r.service);
      show(confirm.row, pending.length > 0);
      confirm.say(`I confirm enabling ${describe(pending)} under Services, so that ${pending.length === 1 ? 'it' : 'they'} ` +
        'can be published: inside your Tailscale tailnet, or on the whole internet through Tailscale Funnel or IPv6, ' +
        'wherever you choose it in a provider\'s form.');
    },
    check() {
      if (pending.length && !confirm.input.checked) throw new Error(`Tick the confirmation to enable ${describe(pending)}.`);
    },
    // Enables the ticked ports, each with the administrator's confirmation.
    async apply(call) {
      for (const p of pending) await call('ports.dsmset', {id: p.id, enabled: true, confirmExposure: true});
    },
    reset() {
      confirm.input.checked = false;
    },
  };
}

function describe(services) {
  return services.map((s) => `${s.name} (port ${s.port})`).join(', ');
}

// A list of services to tick, rebuilt only when the services change so that ticks survive the
// page's refreshes. With `publicPorts`, each has a field for the port it is published on.
// `onChange` runs whenever the chosen set may have changed (a tick, or the list itself).
function servicePicker(legend, publicPorts, onChange) {
  const box = h('fieldset', {class: 'services'}, h('legend', {}, legend));
  const list = h('div', {});
  box.append(list);
  let signature = null;
  let rows = [];
  return {
    element: box,
    update(services) {
      const next = JSON.stringify(services.map((s) => [s.id, s.port, s.protocol, s.name, s.pending]));
      if (next === signature) return;
      const before = new Map(rows.map((r) => [r.service.id, r]));
      signature = next;
      // A new service gets the first Funnel port no kept one uses, then its own port.
      const taken = new Set(services.filter((s) => before.has(s.id) && before.get(s.id).publicPort)
        .map((s) => Number(before.get(s.id).publicPort.input.value)));
      const nextPort = (service) => {
        const port = FUNNEL_PORTS.find((p) => !taken.has(p)) ?? service.port;
        taken.add(port);
        return port;
      };
      rows = services.map((service) => {
        const old = before.get(service.id);
        const tick = checkbox(`${service.name}: ${service.protocol.toUpperCase()}, port ${service.port}` +
          `${service.pending ? ' (not enabled yet: enabled as this connects)' : ''}`,
        {checked: old && !(old.service.pending && !service.pending) ? old.tick.input.checked : !service.pending,
          'data-service': service.id});
        tick.input.addEventListener('change', onChange);
        let publicPort = null;
        if (publicPorts) {
          publicPort = field(`Port in the tailnet for ${service.name}`, {type: 'number', min: '1', max: '65535',
            value: old ? old.publicPort.input.value : String(nextPort(service))});
          publicPort.row.classList.add('narrow');
        }
        return {service, tick, publicPort};
      });
      fill(list, rows.length === 0
        ? h('p', {class: 'note'}, 'No service to choose yet: DSM\'s ports are not known, or none can be published here. Add one under Services.')
        : rows.map((r) => h('div', {class: 'service-row'}, r.tick.row, r.publicPort?.row)));
      onChange();
    },
    chosen() {
      return rows.filter((r) => r.tick.input.checked);
    },
  };
}

// A confirmation tick whose text is recomputed from the form's choices.
// A tick given for one text is taken back when the text changes: the administrator confirms
// exactly what is written.
function confirmation() {
  const box = checkbox('', {});
  const label = box.row.querySelector('label');
  box.row.classList.add('confirm');
  return {
    row: box.row,
    input: box.input,
    say(text) {
      if (label.textContent === text) return;
      label.textContent = text;
      box.input.checked = false;
    },
  };
}

// Empties a secret's field once it is hidden, so no key stays behind a choice made later.
function forgetHidden(secret) {
  if (secret.row.hidden) secret.input.value = '';
}

function show(el, visible) {
  el.hidden = !visible;
}

function tailscale() {
  const server = radios('Sign-in server', uid('ts-server'), [
    ['tailscale', 'Tailscale (tailscale.com)'],
    ['headscale', 'My own Headscale server'],
  ], 'tailscale');
  const url = field('Headscale server address', {type: 'url', placeholder: 'https://headscale.example.com',
    autocomplete: 'off', spellcheck: 'false'}, 'Its https address, as your Headscale clients use it.');
  const origin = field('Sign-in page address (optional)', {type: 'url', placeholder: 'https://login.example.com',
    autocomplete: 'off', spellcheck: 'false'},
  'Only when your Headscale server sends you to a sign-in page at another address, such as your identity provider.');
  const funnel = checkbox('Also publish on the public internet with Tailscale Funnel (ports 443, 8443 and 10000 only)', {});
  const confirm = confirmation();
  const enable = enabling();
  const picker = servicePicker('Services to publish in the tailnet', true, () => sync());
  const sync = () => {
    const headscale = server.value() === 'headscale';
    show(url.row, headscale);
    show(origin.row, headscale);
    show(confirm.row, funnel.input.checked);
    const chosen = picker.chosen();
    enable.say(chosen);
    confirm.say(`I confirm: ${chosen.length ? describe(chosen.map((r) => r.service)) : 'the chosen services'} ` +
      'become reachable from the whole internet, by anyone, through Tailscale Funnel.');
  };
  for (const input of [...Object.values(server.inputs), funnel.input]) input.addEventListener('change', sync);
  return {
    fields: [server.row, url.row, origin.row, picker.element, enable.row, funnel.row, confirm.row],
    update(state) {
      // Tailscale serves web services (HTTP and HTTPS) only.
      picker.update(offeredServices(state).filter((s) => s.protocol === 'http' || s.protocol === 'https'));
      sync();
    },
    before: (call) => enable.apply(call),
    request() {
      const chosen = picker.chosen();
      if (chosen.length === 0) throw new Error('Services to publish: choose at least one web service (HTTP or HTTPS).');
      enable.check();
      const mappings = chosen.map((r) => ({localPort: r.service.port, protocol: r.service.protocol,
        publicPort: Number(r.publicPort.input.value)}));
      const ports = mappings.map((m) => m.publicPort);
      if (ports.some((p) => !Number.isInteger(p) || p < 1 || p > 65535)) throw new Error('A published port must be a number from 1 to 65535.');
      if (new Set(ports).size !== ports.length) throw new Error('Each service needs a port of its own.');
      const request = {provider: 'tailscale', mappings};
      if (server.value() === 'headscale') {
        if (url.input.value.trim() === '') throw new Error('Give your Headscale server\'s address.');
        request.loginServer = url.input.value.trim();
        if (origin.input.value.trim() !== '') request.loginOrigin = origin.input.value.trim();
      }
      if (funnel.input.checked) {
        if (ports.some((p) => !FUNNEL_PORTS.includes(p))) throw new Error('Funnel publishes on ports 443, 8443 and 10000 only.');
        if (!confirm.input.checked) throw new Error('Tick the confirmation to publish on the internet, or turn Funnel off.');
        request.funnel = true;
        request.confirmExposure = true;
      }
      return request;
    },
    after() {
      confirm.input.checked = false;
      enable.reset();
    },
  };
}

function netbird() {
  const signin = radios('How this NAS joins', uid('nb-signin'), [
    ['interactive', 'I sign in in the browser (a link and a code appear on this page)'],
    ['key', 'With a setup key'],
  ], 'interactive');
  const key = field('Setup key', {type: 'password', autocomplete: 'off', spellcheck: 'false'},
    'From your NetBird dashboard (Setup Keys). It is sent once and not kept on this page.');
  const server = radios('Management server', uid('nb-server'), [
    ['cloud', 'NetBird\'s own service'],
    ['own', 'My self-hosted management server'],
  ], 'cloud');
  const url = field('Management server address', {type: 'url', placeholder: 'https://netbird.example.com',
    autocomplete: 'off', spellcheck: 'false'});
  const origins = field('Sign-in page addresses (optional)', {placeholder: 'https://login.example.com',
    autocomplete: 'off', spellcheck: 'false'},
  'Only when your server sends you to a sign-in page at another address, such as your identity provider; several separated by spaces.');
  const policy = confirmation();
  policy.say('I understand that the management server\'s access policies decide which ports of this NAS its peers can reach.');
  const sync = () => {
    show(key.row, signin.value() === 'key');
    forgetHidden(key);
    show(url.row, server.value() === 'own');
    show(origins.row, server.value() === 'own');
    show(policy.row, server.value() === 'own');
  };
  for (const input of [...Object.values(signin.inputs), ...Object.values(server.inputs)]) input.addEventListener('change', sync);
  sync();
  return {
    fields: [signin.row, key.row, server.row, url.row, origins.row, policy.row,
      h('p', {class: 'note'}, 'NetBird peers reach this NAS as the management server\'s policies allow, not by the Services list.')],
    update() {},
    request() {
      const request = {provider: 'netbird'};
      if (signin.value() === 'key' && key.input.value.trim() === '') {
        throw new Error('Paste the setup key, or choose to sign in in the browser.');
      }
      if (server.value() === 'own') {
        if (url.input.value.trim() === '') throw new Error('Give the management server\'s address.');
        request.managementUrl = url.input.value.trim();
        const trusted = origins.input.value.split(/\s+/).filter((o) => o !== '');
        if (trusted.length > 0) request.loginOrigins = trusted;
        if (policy.input.checked) request.confirmManagementPolicy = true;
      }
      if (signin.value() === 'key') request.token = key.input.value.trim();
      return request;
    },
    after() {
      key.input.value = '';
    },
  };
}

function cloudflare() {
  const mode = radios('Kind of tunnel', uid('cf-mode'), [
    ['quick', 'Temporary address (no Cloudflare account; a new random address each time)'],
    ['token', 'A tunnel I created in the Cloudflare dashboard (tunnel token)'],
    ['domain', 'A name under my own domain on Cloudflare (you sign in to Cloudflare once)'],
  ], 'quick');
  const token = field('Tunnel token', {type: 'password', autocomplete: 'off', spellcheck: 'false'},
    'From the tunnel\'s page in the Cloudflare dashboard. It is sent once and not kept on this page.');
  const hostname = field('Public name', {placeholder: 'nas.example.com', autocomplete: 'off', spellcheck: 'false'},
    'The public hostname you gave the tunnel in the dashboard.');
  const subdomain = field('Name under your domain', {placeholder: 'nas', autocomplete: 'off', spellcheck: 'false'},
    'One label, such as nas. Leave it empty to use the name you set up before.');
  const confirm = confirmation();
  let dsmPort = null;
  const sync = () => {
    const m = mode.value();
    show(token.row, m === 'token');
    forgetHidden(token);
    show(hostname.row, m === 'token');
    show(subdomain.row, m === 'domain');
    confirm.say(`I confirm: DSM's web interface (sign-in page${dsmPort ? `, HTTP port ${dsmPort}` : ''}) becomes ` +
      'reachable from the whole internet, by anyone, at the tunnel\'s address.');
  };
  for (const input of Object.values(mode.inputs)) input.addEventListener('change', sync);
  sync();
  return {
    fields: [mode.row, token.row, hostname.row, subdomain.row, confirm.row],
    update(state) {
      dsmPort = state.ports?.entries?.find((e) => e.id === 'dsm-http')?.port ?? null;
      sync();
    },
    request() {
      const m = mode.value();
      const request = {provider: 'cloudflare', mode: m};
      if (m === 'token' && token.input.value.trim() === '') throw new Error('Paste the tunnel token.');
      if (m === 'token' && hostname.input.value.trim() === '') throw new Error('Give the public name the tunnel serves.');
      if (!confirm.input.checked) throw new Error('Tick the confirmation: a tunnel makes DSM reachable from the internet.');
      if (m === 'domain' && subdomain.input.value.trim() !== '') request.subdomain = subdomain.input.value.trim();
      request.confirmExposure = true;
      if (m === 'token') {
        request.hostname = hostname.input.value.trim();
        request.token = token.input.value.trim();
      }
      return request;
    },
    after() {
      token.input.value = '';
      confirm.input.checked = false;
    },
  };
}

function ipv6() {
  const confirm = confirmation();
  const enable = enabling();
  const picker = servicePicker('Services to publish over IPv6', false, () => sync());
  let addresses = [];
  const sync = () => {
    const chosen = picker.chosen();
    enable.say(chosen);
    confirm.say(`I confirm: ${chosen.length ? describe(chosen.map((r) => r.service)) : 'the chosen services'} ` +
      `become reachable from the whole internet at this NAS's public IPv6 address${addresses.length === 1 ? '' : 'es'}` +
      `${addresses.length ? ` (${addresses.join(', ')})` : ''}, as far as your router's firewall lets them through.`);
  };
  return {
    fields: [picker.element, enable.row, confirm.row],
    before: (call) => enable.apply(call),
    update(state) {
      picker.update(offeredServices(state));
      addresses = (state.ipv6?.addresses ?? []).map((a) => a.ip);
      sync();
    },
    request() {
      const chosen = picker.chosen();
      if (chosen.length === 0) throw new Error('Services to publish: choose at least one.');
      enable.check();
      if (!confirm.input.checked) throw new Error('Tick the confirmation: IPv6 makes these services reachable from the internet.');
      return {provider: 'ipv6', serviceIds: chosen.map((r) => r.service.id), confirmExposure: true};
    },
    after() {
      confirm.input.checked = false;
      enable.reset();
    },
  };
}

const MAKERS = {tailscale, netbird, cloudflare, ipv6};
const LABELS = {tailscale: 'Connect Tailscale', netbird: 'Connect NetBird', cloudflare: 'Start the tunnel', ipv6: 'Publish over IPv6'};

// The form of `provider`: {element, update(state, {down})}. A successful connect closes the form's
// details and asks for the new state. While the connection service is down the whole form is
// disabled, with a line saying why. A refusal is shown beside the form until a field changes;
// the fields keep what was typed (secrets too) until the connect succeeds or the form closes.
export function connectForm(provider, {call, refresh, download}) {
  const parts = MAKERS[provider]();
  const product = PROVIDERS.find((p) => p.id === provider)?.product ?? null;
  const getIt = h('button', {type: 'button', class: 'secondary', 'data-key': `form-download-${provider}`}, 'Download');
  getIt.addEventListener('click', () => download(getIt, product));
  const missing = h('div', {class: 'note missing', hidden: true},
    h('p', {}, `${providerName(provider)}'s client program is not installed on this NAS yet: download it first ` +
      '(Corvane checks its signature or checksum).'), getIt);
  const error = h('p', {class: 'error', role: 'alert', hidden: true, id: uid(`${provider}-error`)});
  const why = h('p', {class: 'note', hidden: true},
    'Connecting needs Corvane\'s connection service, which is not running (see the message at the top).');
  const submit = h('button', {type: 'submit', 'data-key': `connect-${provider}`}, LABELS[provider]);
  const all = h('fieldset', {class: 'bare'}, parts.fields, error, h('div', {class: 'actions'}, submit));
  const form = h('form', {class: 'connect-form', 'data-provider': provider, autocomplete: 'off', novalidate: true},
    why, missing, all);
  const clearError = () => {
    if (error.hidden) return;
    error.hidden = true;
    error.textContent = '';
  };
  // An error goes once its cause may be fixed: any field changed.
  form.addEventListener('input', clearError);
  form.addEventListener('change', clearError);
  let sending = false;
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (sending) return;
    clearError();
    let request;
    try {
      request = parts.request();
    } catch (e) {
      error.hidden = false;
      error.textContent = e.message;
      return;
    }
    sending = true;
    submit.setAttribute('aria-disabled', 'true');
    let connected = false;
    try {
      if (parts.before) await parts.before(call);
      await call('connection.connect', request);
      connected = true;
      form.closest('details')?.removeAttribute('open');
    } catch (e) {
      error.hidden = false;
      error.textContent = errorWords(e, provider);
    } finally {
      request = null;
      sending = false;
      submit.removeAttribute('aria-disabled');
      if (connected) parts.after();
    }
    await refresh();
  });
  // Closing the form takes what was typed in it away.
  const watchClose = () => {
    const details = form.closest('details');
    if (!details || details.dataset.watched) return;
    details.dataset.watched = 'yes';
    details.addEventListener('toggle', () => {
      if (!details.open) {
        parts.after();
        clearError();
      }
    });
  };
  return {
    element: form,
    update: (state, {down = false} = {}) => {
      watchClose();
      parts.update(state);
      all.disabled = down;
      why.hidden = !down;
      if (down) clearError();
      const b = product ? state.binaries?.[product] : null;
      missing.hidden = down || !b || Boolean(b.current);
      getIt.disabled = Boolean(b?.busy) || ['queued', 'checking', 'downloading', 'verifying'].includes(b?.phase);
    },
  };
}
