// The connect form of each provider, with only that provider's fields. Where the connection
// exposes services to the internet, the form says exactly what becomes reachable and sends
// "confirmExposure" only when the administrator ticked it. Keys and tokens are read out of their
// fields and the fields emptied as the request is sent; nothing keeps them.
import {h, fill, field, checkbox, radios, uid} from './dom.js';
import {errorWords} from './words.js';

const FUNNEL_PORTS = [443, 8443, 10000];

// The services enabled under Services whose ports are known: what Tailscale and IPv6 can publish.
function readyServices(state) {
  const entries = state.ports?.entries ?? [];
  return entries.filter((e) => e.state === 'ready' && Number.isInteger(e.port));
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
      const next = JSON.stringify(services.map((s) => [s.id, s.port, s.protocol, s.name]));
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
        const tick = checkbox(`${service.name}: ${service.protocol.toUpperCase()}, port ${service.port}`,
          {checked: old ? old.tick.input.checked : true, 'data-service': service.id});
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
        ? h('p', {class: 'note'}, 'No service is enabled yet: enable DSM\'s HTTPS port (or another service) under Services below first.')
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
  const picker = servicePicker('Services to publish in the tailnet', true, () => sync());
  const sync = () => {
    const headscale = server.value() === 'headscale';
    show(url.row, headscale);
    show(origin.row, headscale);
    show(confirm.row, funnel.input.checked);
    const chosen = picker.chosen();
    confirm.say(`I confirm: ${chosen.length ? describe(chosen.map((r) => r.service)) : 'the chosen services'} ` +
      'become reachable from the whole internet, by anyone, through Tailscale Funnel.');
  };
  for (const input of [...Object.values(server.inputs), funnel.input]) input.addEventListener('change', sync);
  return {
    fields: [server.row, url.row, origin.row, picker.element, funnel.row, confirm.row],
    update(state) {
      // Tailscale serves web services (HTTP and HTTPS) only.
      picker.update(readyServices(state).filter((s) => s.protocol === 'http' || s.protocol === 'https'));
      sync();
    },
    request() {
      const chosen = picker.chosen();
      if (chosen.length === 0) throw new Error('Choose at least one web service (HTTP or HTTPS) to publish.');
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
      // The key last: read out of its field as the request leaves.
      if (signin.value() === 'key') {
        request.token = key.input.value.trim();
        key.input.value = '';
      }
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
      // The token last: read out of its field as the request leaves.
      if (m === 'token') {
        request.hostname = hostname.input.value.trim();
        request.token = token.input.value.trim();
        token.input.value = '';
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
  const picker = servicePicker('Services to publish over IPv6', false, () => sync());
  let addresses = [];
  const sync = () => {
    const chosen = picker.chosen();
    confirm.say(`I confirm: ${chosen.length ? describe(chosen.map((r) => r.service)) : 'the chosen services'} ` +
      `become reachable from the whole internet at this NAS's public IPv6 address${addresses.length === 1 ? '' : 'es'}` +
      `${addresses.length ? ` (${addresses.join(', ')})` : ''}, as far as your router's firewall lets them through.`);
  };
  return {
    fields: [picker.element, confirm.row],
    update(state) {
      picker.update(readyServices(state));
      addresses = (state.ipv6?.addresses ?? []).map((a) => a.ip);
      sync();
    },
    request() {
      const chosen = picker.chosen();
      if (chosen.length === 0) throw new Error('Choose at least one service to publish.');
      if (!confirm.input.checked) throw new Error('Tick the confirmation: IPv6 makes these services reachable from the internet.');
      return {provider: 'ipv6', serviceIds: chosen.map((r) => r.service.id), confirmExposure: true};
    },
    after() {
      confirm.input.checked = false;
    },
  };
}

const MAKERS = {tailscale, netbird, cloudflare, ipv6};
const LABELS = {tailscale: 'Connect Tailscale', netbird: 'Connect NetBird', cloudflare: 'Start the tunnel', ipv6: 'Publish over IPv6'};

// The form of `provider`: {element, update(state)}. A successful connect closes the form's
// details and asks for the new state.
export function connectForm(provider, {call, refresh}) {
  const parts = MAKERS[provider]();
  const error = h('p', {class: 'error', role: 'alert', hidden: true});
  const submit = h('button', {type: 'submit'}, LABELS[provider]);
  const form = h('form', {class: 'connect-form', 'data-provider': provider, autocomplete: 'off', novalidate: true},
    parts.fields, error, h('div', {class: 'actions'}, submit));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    error.hidden = true;
    let request;
    try {
      request = parts.request();
    } catch (e) {
      error.hidden = false;
      error.textContent = e.message;
      return;
    }
    submit.disabled = true;
    try {
      await call('connection.connect', request);
      form.closest('details')?.removeAttribute('open');
    } catch (e) {
      error.hidden = false;
      error.textContent = errorWords(e);
    } finally {
      request = null;
      parts.after();
      submit.disabled = false;
    }
    await refresh();
  });
  return {element: form, update: (state) => parts.update(state)};
}
