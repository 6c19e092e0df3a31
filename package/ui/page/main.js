// The package's page: every way in on one screen. It asks the package's methods for the state,
// shows it, and looks again every few seconds while something is in motion (a connection
// starting, a sign-in, a check, a download), less often the longer the same thing moves, and
// every half minute otherwise (polling.js).
import {call} from './api.js';
import {h, fill, link, when, labelled} from './dom.js';
import {connectForm} from './forms.js';
import {servicesSection} from './services.js';
import {networkSection} from './network.js';
import {confirmDialog} from './dialog.js';
import {Schedule} from './polling.js';
import {
  PROVIDERS, PRODUCTS, MOVING, LIMITATIONS, IPV6_REASONS, PHASES, NETBIRD_PHASES, FORGET_WORDS, forgotWords, BINARY_ERRORS, providerName, stateWords,
  codeWords, errorWords, connectionPhaseWords,
} from './words.js';

// Tests run the page's timers faster by setting this number before the page loads.
const schedule = new Schedule(Number(globalThis.corvaneTimeScale) || 1);
const DEMO_CODE = 'trial-linkup';

// What the page knows; each member is replaced whole by the answer that brings it.
const state = {
  app: null,
  status: null,          // "connection.status": the combined status, or the demo's answer
  statusError: null,
  ports: null,           // "ports.list"
  portsError: null,
  ipv6: null,            // "ipv6.status"
  ipv6Error: null,
  binaries: {},          // product -> "binaries.status"
  binaryErrors: {},      // product -> error of the last status call
  binaryActionErrors: {},  // product -> error of the last check, update or rollback
  checks: {},            // provider -> the last "connection.check" answer
  checkErrors: {},       // provider -> error of the last check call
  actionErrors: {},      // provider -> error of the last disconnect or forget
  fatal: null,           // an error that stops the whole page (session, rights)
};

const FATAL = new Set(['session_required', 'admin_required', 'app_privilege_denied']);

// The parts that are made once and filled on every render.
const view = {};

// The "data-key"s of the controls whose action is under way: disabled in every render until
// it ends, so a render cannot offer them again meanwhile.
const busy = new Set();


// What each part was last drawn from: a part is drawn anew only when that changes, so that
// screen readers hear a change once and links and buttons keep the focus.
const drawn = {};
function unchanged(part, inputs) {
  const signature = JSON.stringify([inputs, [...busy].sort()]);
  if (drawn[part] === signature) return true;
  drawn[part] = signature;
  return false;
}

// An error as drawing input (its message is not an enumerable member).
function errorKey(e) {
  return e ? [e.code, e.message] : null;
}

// --- reading the state ---------------------------------------------------------------------

// The daemon's entry for `provider`, or null (demo mode, or no answer).
function connectionOf(provider) {
  const s = state.status;
  if (!s || s.simulation) return null;
  if (Array.isArray(s.connections)) {
    const entry = s.connections.find((c) => c && c.provider === provider);
    if (entry) return entry;
  }
  if (s.provider === provider) return s;
  return {provider, state: 'disconnected'};
}

// The daemon is down: the real connection status or every client program cannot be had.
function daemonDown() {
  const statusDown = state.statusError?.code === 'provider_unavailable';
  const products = PRODUCTS.map((p) => state.binaryErrors[p.id]?.code);
  const binariesDown = products.every((code) => code === 'binary_failed');
  return statusDown || binariesDown;
}

// A job runs for the program, or its phase is on the way to ready.
function binaryMoving(b) {
  return Boolean(b) && (b.busy || ['queued', 'checking', 'downloading', 'verifying'].includes(b.phase));
}

// What moves, as a key that stays the same while the same things move the same way (a
// sign-in waiting, a download), or null when nothing does.
function movingKey() {
  const parts = [];
  const s = state.status;
  if (s && !s.simulation) {
    for (const p of PROVIDERS) {
      const st = connectionOf(p.id)?.state;
      if (MOVING.has(st)) parts.push(`${p.id}:${st}`);
    }
  }
  for (const [provider, c] of Object.entries(state.checks)) {
    if (c?.state === 'checking') parts.push(`check:${provider}`);
  }
  for (const [product, b] of Object.entries(state.binaries)) {
    if (binaryMoving(b)) parts.push(`binary:${product}:${b.phase}`);
  }
  if (state.ports?.mappingState === 'debouncing') parts.push('ports');
  return parts.length ? parts.join(' ') : null;
}

// --- asking -------------------------------------------------------------------------------

// Runs one call and stores its answer or error under the given setters.
async function ask(method, params, onData, onError) {
  try {
    onData(await call(method, params));
    onError(null);
  } catch (e) {
    if (FATAL.has(e.code)) state.fatal = e;
    onError(e);
  }
}

let timer = null;
let running = null;
let again = false;
// Between rounds the page holds one "connection.status" open for the wait (its "watchMs"): the
// app answers it at the wait's end, as the next round's status, or at once when the daemon
// stops, so the banner does not wait for the next round however calm the page is.
let watch = null;       // the AbortController of that call
let watched = null;     // its answer, {data} or {error}, for the round it precedes

function stopWatch() {
  watch?.abort();
  watch = null;
  watched = null;
}

// Asks for what the page shows (on the timer's rounds what is due, see polling.js); then
// renders and plans the next round.
async function refresh(origin) {
  if (running) {
    again = true;
    return running;
  }
  clearTimeout(timer);
  const early = origin === 'timer' ? watched : null;
  stopWatch();
  running = (async () => {
    const due = schedule.round(Date.now(), {
      timed: origin === 'timer',
      moving: movingKey(),
      portsMoving: state.ports?.mappingState === 'debouncing',
      binariesMoving: Object.values(state.binaries).some(binaryMoving),
    });
    const storeStatus = (d) => { state.status = d; };
    const storeStatusError = (e) => {
      state.statusError = e;
      if (e) state.status = null;
    };
    const calls = [];
    if (early?.data !== undefined) {
      storeStatus(early.data);
      storeStatusError(null);
    } else {
      calls.push(ask('connection.status', undefined, storeStatus, storeStatusError));
    }
    if (due.ports) calls.push(ask('ports.list', undefined, (d) => { state.ports = d; }, (e) => { state.portsError = e; }));
    if (due.binaries) {
      calls.push(...PRODUCTS.map((p) => ask('binaries.status', {product: p.id}, (d) => { state.binaries[p.id] = d; }, (e) => {
        state.binaryErrors[p.id] = e;
        if (e) state.binaries[p.id] = null;
      })));
    }
    if (state.app === null) calls.push(ask('app.status', undefined, (d) => { state.app = d; }, () => {}));
    if (due.ipv6) calls.push(ask('ipv6.status', undefined, (d) => { state.ipv6 = d; }, (e) => { state.ipv6Error = e; }));
    for (const [provider, check] of Object.entries(state.checks)) {
      if (check?.state === 'checking') calls.push(runCheck(provider, false));
    }
    await Promise.all(calls);
    render();
  })();
  try {
    await running;
  } finally {
    running = null;
    if (again) {
      again = false;
      refresh();
    } else {
      plan();
    }
  }
}

// Waits for the next round with the status held open meanwhile (see `watch`).
function plan() {
  clearTimeout(timer);
  stopWatch();
  if (state.fatal || document.hidden) return;
  const wait = schedule.delay(Date.now(), movingKey());
  const until = Date.now() + wait;
  const controller = new AbortController();
  watch = controller;
  const next = () => { timer = setTimeout(() => refresh('timer'), Math.max(0, until - Date.now())); };
  call('connection.status', {watchMs: Math.min(50000, Math.round(wait))}, controller.signal).then((data) => {
    if (watch !== controller) return;
    watched = {data};
    next();
  }, (e) => {
    if (watch !== controller) return;
    // Refused before its time (the daemon stopped, the session ended): shown now; the next
    // round asks again at its time.
    if (FATAL.has(e.code)) state.fatal = e;
    state.statusError = e;
    state.status = null;
    watch = null;
    render();
    if (!state.fatal) next();
  });
}

document.addEventListener('visibilitychange', () => {
  if (document.hidden) {
    clearTimeout(timer);
    stopWatch();
  } else {
    refresh();
  }
});

// --- actions -----------------------------------------------------------------------------

async function runCheck(provider, fresh) {
  if (fresh) {
    state.checks[provider] = {provider, state: 'checking'};
    state.checkErrors[provider] = null;
    render();
  }
  try {
    state.checks[provider] = await call('connection.check', {provider});
    state.checkErrors[provider] = null;
  } catch (e) {
    state.checks[provider] = null;
    state.checkErrors[provider] = e;
  }
  if (fresh) {
    render();
    plan();
  }
}

// Runs a user's action on a button: the button is disabled meanwhile, the error is kept under
// `key` and shown beside what caused it, and everything is asked again afterwards.
async function act(button, errors, key, work) {
  const focusKey = button.dataset.key;
  const home = button.closest('section[id]')?.id ?? null;
  const then = button.dataset.then;
  // Held rather than disabled, so that it keeps the keyboard's focus meanwhile.
  button.setAttribute('aria-disabled', 'true');
  if (focusKey) busy.add(focusKey);
  errors[key] = null;
  try {
    await work();
  } catch (e) {
    if (FATAL.has(e.code)) state.fatal = e;
    errors[key] = e;
  } finally {
    button.removeAttribute('aria-disabled');
    if (focusKey) busy.delete(focusKey);
    await refresh();
    // A button drawn anew loses the focus; its successor (or its part's heading) gets it back
    // unless the user moved on.
    if (focusKey && focusLost()) refocus(focusKey, home, then);
  }
}

// Gives the focus back to the control `key` names, or, once that control is gone (Disconnect
// replaced by Forget, a form closed), to the heading of the part it was in.
// A control that is disabled for the moment (a program's job running) gets it once it is
// enabled again, in a later render, unless the user has moved on meanwhile.
// Forgotten as soon as the user puts the focus anywhere else.
let pendingFocus = null;  // {key, home, then}
document.addEventListener('focusin', (e) => {
  if (pendingFocus !== null && e.target?.dataset?.key !== pendingFocus.key) pendingFocus = null;
});
function refocus(key, home, then) {
  const find = (k) => (k ? document.querySelector(`[data-key="${CSS.escape(k)}"]`) : null);
  // The control that replaces it ("data-then": Forget after Disconnect) before the heading.
  const el = find(key) ?? find(then);
  if (el) {
    el.focus();
  } else {
    const heading = home ? document.getElementById(home)?.querySelector('h2, h3') : null;
    if (heading) {
      heading.setAttribute('tabindex', '-1');
      heading.focus();
    }
  }
  const got = document.activeElement === el || (!el && document.activeElement !== document.body);
  pendingFocus = got ? null : {key, home, then};
}

function focusLost() {
  return document.activeElement === null || document.activeElement === document.body;
}

// Starts the download of a client program, from its row or a connect form.
function download(button, product) {
  schedule.touchBinaries();
  act(button, state.binaryActionErrors, product, async () => {
    state.binaries[product] = await call('binaries.update', {product});
  });
}

// --- rendering -----------------------------------------------------------------------------

function stateLine(st, prefix) {
  const {symbol, words, tone} = stateWords(st);
  return h('p', {class: `state tone-${tone}`, 'data-state': st},
    h('span', {class: 'symbol', 'aria-hidden': 'true'}, symbol), ' ', prefix ? `${prefix}: ` : '', words);
}

// The NAS itself does not answer: the banner says so once.
function unreachable() {
  return state.statusError?.code === 'network';
}

function errorLine(error) {
  if (!error || (error.code === 'network' && unreachable())) return null;
  return h('p', {class: 'error', role: 'alert'}, errorWords(error));
}

function definitions(pairs) {
  const rows = pairs.filter(([, v]) => v !== undefined && v !== null && v !== '' &&
    !(Array.isArray(v) && v.length === 0));
  if (rows.length === 0) return null;
  return h('dl', {class: 'facts'}, rows.map(([k, v]) => [h('dt', {}, k), h('dd', {}, Array.isArray(v) ? v.join(', ') : v)]));
}

function endpointList(provider, endpoints) {
  if (!Array.isArray(endpoints) || endpoints.length === 0) return null;
  return h('ul', {class: 'endpoints', 'aria-label': 'Addresses'}, endpoints.map((e) => h('li', {},
    link(e.url), ' ',
    h('span', {class: 'muted'}, e.public ? '(public internet' : `(only inside the ${providerName(provider)} network`,
      e.localPort ? `, this NAS's port ${e.localPort})` : ')'))));
}

const LOGIN_STEPS = {
  tailscale: 'Open this page, sign in to your tailnet and connect this NAS: ',
  netbird: 'Open this page and sign in to NetBird: ',
  cloudflare: 'Open this page, sign in to Cloudflare and choose the domain for this NAS: ',
};

function loginBox(c) {
  if (!c.loginUrl && !c.userCode) return null;
  if (c.phase === 'feature-approval') {
    // Serve waits for a feature of the tailnet that its administrator turns on at the link.
    return h('div', {class: 'login', role: 'status'},
      h('p', {class: 'login-title'}, 'Turn on a tailnet feature'),
      h('p', {}, 'Publishing needs a feature your tailnet has not turned on yet (HTTPS certificates, Serve or Funnel). ' +
        'Open this page as a tailnet administrator and turn it on; this NAS goes on by itself: ', link(c.loginUrl)));
  }
  const deadline = when(c.loginDeadline) || (c.loginUrl || c.state === 'needs-login' ? when(c.deadline) : '');
  return h('div', {class: 'login', role: 'status'},
    h('p', {class: 'login-title'}, 'Sign-in needed'),
    c.loginUrl ? h('p', {}, LOGIN_STEPS[c.provider] ?? 'Open this page and sign in: ', link(c.loginUrl)) : null,
    c.userCode ? h('p', {}, 'Enter this code when asked: ', h('strong', {class: 'user-code'}, c.userCode)) : null,
    deadline ? h('p', {class: 'muted'}, `Waiting until ${deadline}.`) : null);
}

function checkBox(provider, c) {
  const check = state.checks[provider];
  let result = null;
  if (check) {
    if (check.state === 'checking') {
      result = h('span', {class: 'tone-busy'}, '… Checking');
    } else if (check.state === 'ok') {
      result = h('span', {class: 'tone-good'}, check.externalVerified
        ? '✔ Reachable, verified from outside' : '✔ Reachable (checked from this NAS; not proven from outside)');
    } else if (check.state === 'failed') {
      result = h('span', {class: 'tone-bad'}, '✖ Not reachable: ', codeWords(check.code || 'check_failed'));
    } else {
      result = h('span', {class: 'muted'}, 'Not checked yet');
    }
  }
  const button = h('button', {type: 'button', class: 'secondary', 'data-key': `check-${provider}`}, 'Check now');
  button.addEventListener('click', () => runCheck(provider, true));
  if (c.state === 'disconnected') button.disabled = true;
  else if (check?.state === 'checking') button.setAttribute('aria-disabled', 'true');
  return h('div', {class: 'check-row'}, button, ' ', result,
    check?.checkedAt ? h('span', {class: 'muted'}, ` at ${when(check.checkedAt)}`) : null,
    check?.attempts ? h('span', {class: 'muted'}, ` after ${check.attempts} attempt${check.attempts === 1 ? '' : 's'}`) : null,
    errorLine(state.checkErrors[provider]));
}

function providerFacts(c) {
  switch (c.provider) {
    case 'tailscale':
      return definitions([
        ['Tailnet', c.tailnet], ['Name in the tailnet', c.magicDNS], ['Addresses', c.tailscaleIPs],
        ['Sign-in server', c.loginServer], ['Funnel', c.funnel ? 'on: published on the public internet' : (c.funnelRequested ? 'requested' : '')],
        ['Peers online', c.peersOnline],
      ]);
    case 'netbird':
      return definitions([
        ['Name', c.netbirdFQDN], ['Address', c.netbirdIP], ['Management server', c.managementUrl],
        ['Peers online', c.peersOnline],
      ]);
    case 'cloudflare':
      return definitions([
        ['Kind', {quick: 'temporary address', token: 'tunnel token', domain: 'own domain'}[c.mode]],
        ['Public name', c.hostname],
      ]);
    default:
      return null;
  }
}

function renderCard(p) {
  const parts = view.cards[p.id];
  const c = connectionOf(p.id);
  const down = daemonDown();
  // A check's result belongs to the connection it checked: gone once the state moves on.
  const last = view.states[p.id];
  view.states[p.id] = c?.state;
  if (last !== undefined && last !== c?.state && state.checks[p.id]?.state !== 'checking') {
    delete state.checks[p.id];
    delete state.checkErrors[p.id];
  }
  if (unchanged(`card-${p.id}`, [c, state.status?.simulation ?? null, down, state.checks[p.id] ?? null,
    errorKey(state.checkErrors[p.id]), errorKey(state.actionErrors[p.id])])) {
    return;
  }
  if (c === null) {
    // Demo mode or no answer: the provider has not been set up (or cannot be read now).
    fill(parts.live,
      state.status?.simulation ? h('p', {class: 'state tone-idle'}, h('span', {class: 'symbol', 'aria-hidden': 'true'}, '○'), ' Not set up')
        : h('p', {class: 'muted'}, down ? 'Unavailable while the service is not running.' : 'State not known yet.'));
    parts.summary.textContent = `Connect ${p.name}…`;
    return;
  }
  const busy = ['connecting', 'disconnecting', 'stopping'].includes(c.state);
  const connected = c.state !== 'disconnected';
  const live = connected && c.state !== 'failed';
  const actions = h('div', {class: 'actions'});
  if (connected) {
    const off = h('button', {type: 'button', class: 'secondary', 'data-key': `disconnect-${p.id}`, 'data-then': `forget-${p.id}`},
      'Disconnect');
    off.addEventListener('click', () => act(off, state.actionErrors, p.id,
      () => call('connection.disconnect', {provider: p.id})));
    if (c.state === 'disconnecting') off.setAttribute('aria-disabled', 'true');
    actions.append(off);
  }
  // Only a provider that is down and keeps something here can forget.
  if (c.state === 'disconnected' && c.saved) {
    const forget = h('button', {type: 'button', class: 'secondary', 'data-key': `forget-${p.id}`}, 'Forget settings');
    forget.addEventListener('click', async () => {
      const ok = await confirmDialog(`Forget ${p.name}?`,
        `${FORGET_WORDS[p.id] ?? `The saved ${p.name} settings are removed from this NAS.`} Connecting again starts from the beginning.`,
        'Forget');
      if (ok) act(forget, state.actionErrors, p.id, () => call('connection.forget', {provider: p.id}));
    });
    actions.append(forget);
  }
  fill(parts.live,
    stateLine(c.state),
    c.phase && connectionPhaseWords(c.phase, when(c.deadline))
      ? h('p', {class: 'muted', 'data-phase': c.phase}, connectionPhaseWords(c.phase, when(c.deadline)))
      : c.provider === 'netbird' && !['connected', 'disconnected', 'failed'].includes(c.state) && NETBIRD_PHASES[c.phase]
        ? h('p', {class: 'muted', 'data-phase': c.phase}, NETBIRD_PHASES[c.phase]) : null,
    c.code ? h('p', {class: c.state === 'failed' ? 'error' : 'note'}, codeWords(c.code)) : null,
    c.forgot ? h('div', {class: 'note', 'data-forgot': p.id}, ...forgotWords(c.forgot).map((line) => h('p', {}, line))) : null,
    loginBox(c),
    // A provider that is off has no addresses or facts to show: what it last said is stale.
    live ? endpointList(p.id, c.endpoints) : null,
    live && (!c.endpoints || c.endpoints.length === 0) && c.shareUrl ? h('p', {}, 'Address: ', link(c.shareUrl)) : null,
    live ? providerFacts(c) : null,
    live && c.knownLimitation ? h('p', {class: 'limitation'}, h('strong', {}, 'Good to know: '),
      LIMITATIONS[c.knownLimitation] ?? c.knownLimitation) : null,
    checkBox(p.id, c),
    actions.childElementCount ? actions : null,
    errorLine(state.actionErrors[p.id]));
  parts.summary.textContent = connected ? 'Change settings…' : `Connect ${p.name}…`;
  parts.details.classList.toggle('dim', busy);
}

function renderDemo() {
  const s = state.status;
  const box = view.demo;
  if (unchanged('demo', [s, errorKey(state.actionErrors.fake)])) return;
  if (!s || !s.simulation) {
    box.hidden = true;
    return;
  }
  box.hidden = false;
  const connected = s.state === 'connected';
  // The field is kept across renders, so what is typed in it stays.
  view.demoInput ??= h('input', {id: 'demo-code', value: DEMO_CODE, autocomplete: 'off', spellcheck: 'false'});
  const input = view.demoInput;
  const button = h('button', {type: 'submit', 'data-key': 'demo-start'}, 'Start the demo');
  const form = h('form', {class: 'inline'},
    h('label', {for: 'demo-code'}, 'Test code (filled in for you)'), input, button);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    act(button, state.actionErrors, 'fake', () => call('connection.connect', {provider: 'fake', token: input.value}));
  });
  const stop = h('button', {type: 'button', class: 'secondary', 'data-key': 'demo-stop'}, 'End the demo');
  stop.addEventListener('click', () => act(stop, state.actionErrors, 'fake', () => call('connection.disconnect', {})));
  fill(box,
    h('h2', {}, 'Demo mode ', h('span', {class: 'tag'}, 'simulation')),
    h('p', {}, 'No provider is set up yet. The demo simulates a connection so you can see what this page shows; ',
      h('strong', {}, 'nothing becomes reachable from outside.'), ' Connect a provider below to use Corvane for real.'),
    connected
      ? [stateLine('connected', 'Simulated'),
        h('p', {}, 'Simulated address (an example that leads nowhere): ', h('span', {class: 'url'}, s.shareUrl)), stop]
      : form,
    errorLine(state.actionErrors.fake));
}

function renderIPv6() {
  const v = state.ipv6;
  if (unchanged('ipv6', [v, errorKey(state.ipv6Error), unreachable()])) return;
  const parts = [];
  if (state.ipv6Error) parts.push(errorLine(state.ipv6Error));
  if (v) {
    parts.push(stateLine(v.state === 'available' ? 'connected' : 'disconnected', null));
    parts[parts.length - 1].lastChild.textContent = v.state === 'available' ? 'IPv6 can be used' : 'IPv6 cannot be used';
    parts.push(h('p', {}, IPV6_REASONS[v.reason] ?? codeWords(v.reason)));
    if (Array.isArray(v.addresses) && v.addresses.length > 0) {
      parts.push(h('p', {}, 'Public addresses of this NAS:'),
        h('ul', {}, v.addresses.map((a) => h('li', {}, h('code', {}, `${a.ip}/${a.prefixBits}`), ` on ${a.interface}`))));
    }
    if (Array.isArray(v.endpoints) && v.endpoints.length > 0) {
      parts.push(h('p', {}, 'Enabled services would be reached at:'),
        h('ul', {class: 'endpoints'}, v.endpoints.map((e) => h('li', {}, e.port?.scheme === 'tcp' ? h('code', {}, e.url) : link(e.url)))));
    }
    if (when(v.checkedAt)) parts.push(h('p', {class: 'muted'}, `Looked at ${when(v.checkedAt)}.`));
  }
  fill(view.ipv6, h('h2', {}, 'IPv6 on this NAS'), parts);
}

function binaryRow(p) {
  const b = state.binaries[p.id];
  const err = state.binaryErrors[p.id];
  const cells = [h('th', {scope: 'row'}, p.name)];
  if (!b) {
    cells.push(h('td', {colspan: '5', class: 'muted'}, err && !daemonDown() && !unreachable() ? errorWords(err) : 'unavailable'));
    return h('tr', {'data-product': p.id}, cells);
  }
  let [phaseWords, progress] = PHASES[b.phase] ?? [b.phase || 'Idle', null];
  if (b.phase === 'downloading' && b.expected > 0) {
    // The bar follows the bytes as they come.
    const mb = (n) => (n / 1048576).toFixed(1);
    progress = Math.min(100, Math.round((100 * (b.received || 0)) / b.expected));
    phaseWords = `Downloading: ${mb(b.received || 0)} of ${mb(b.expected)} MB`;
  }
  const moving = binaryMoving(b);
  const phaseCell = h('td', {class: 'phase', 'data-phase': b.phase || 'idle'}, phaseWords);
  if (moving && progress !== null) {
    phaseCell.append(h('progress', {max: '100', value: String(progress), 'aria-label': `${p.name}: ${phaseWords}`}));
  }
  if (b.phase === 'failed' || b.error) {
    let words = b.errorCode ? codeWords(b.errorCode)
      : (BINARY_ERRORS[b.error] ?? (b.error ? `${b.error.charAt(0).toUpperCase()}${b.error.slice(1)}.` : ''));
    if (b.retryAt) words += ` Try again after ${when(b.retryAt)}.`;
    phaseCell.append(h('p', {class: 'error'}, words));
  }
  const actionError = state.binaryActionErrors[p.id];
  if (actionError) phaseCell.append(h('p', {class: 'error', role: 'alert'}, errorWords(actionError)));

  const buttons = h('td', {class: 'actions'});
  const add = (label, method, enabled, confirm) => {
    const button = h('button', {type: 'button', class: 'secondary', 'data-key': `${method}-${p.id}`}, label);
    button.disabled = !enabled || moving;
    button.addEventListener('click', async () => {
      if (confirm && !(await confirmDialog(...confirm))) return;
      schedule.touchBinaries();
      act(button, state.binaryActionErrors, p.id, async () => {
        state.binaries[p.id] = await call(method, {product: p.id});
      });
    });
    buttons.append(button);
  };
  add('Check for updates', 'binaries.check', true);
  add(b.current ? 'Update' : 'Download', 'binaries.update', !b.current || b.updateAvailable || b.phase === 'failed');
  add('Roll back', 'binaries.rollback', Boolean(b.previous),
    [`Roll ${p.name} back?`, `Version ${b.previous} replaces ${b.current}; connections using it restart.`, 'Roll back']);
  cells.push(
    h('td', {}, b.runtimeVersion || '—'),
    h('td', {}, b.current || 'not installed', b.previous ? h('span', {class: 'muted'}, ` (before: ${b.previous})`) : null),
    h('td', {}, b.latest || '—', b.updateAvailable && b.current ? h('strong', {}, ' update available') : null,
      b.checkedAt ? h('span', {class: 'muted block'}, `checked ${when(b.checkedAt)}`) : null),
    phaseCell,
    buttons);
  return h('tr', {'data-product': p.id, 'data-current': b.current || ''}, cells);
}

function renderBinaries() {
  if (unchanged('binaries', [state.binaries, PRODUCTS.map((p) => errorKey(state.binaryErrors[p.id])),
    PRODUCTS.map((p) => errorKey(state.binaryActionErrors[p.id])), daemonDown(), unreachable()])) {
    return;
  }
  fill(view.binaries,
    h('h2', {}, 'Client programs'),
    h('p', {class: 'muted'}, 'Corvane downloads each provider\'s official program itself and checks its signature or checksum before using it.'),
    h('div', {class: 'scroll'}, labelled(h('table', {class: 'rows'},
      h('thead', {}, h('tr', {}, ['Program', 'In use', 'Installed', 'Latest', 'State', 'Actions'].map((t) => h('th', {scope: 'col'}, t)))),
      h('tbody', {}, PRODUCTS.map(binaryRow))))));
}

function renderBanner() {
  const banner = document.getElementById('banner');
  let text = null;
  if (state.fatal) {
    text = errorWords(state.fatal);
  } else if (unreachable()) {
    text = `The NAS does not answer right now: ${errorWords(state.statusError)} This page tries again by itself.`;
  } else if (daemonDown()) {
    text = 'Corvane\'s connection service is not running, so connections and client programs cannot be shown or changed. ' +
      'Start Corvane in Package Center (or wait for it to start); this page updates by itself.';
  }
  banner.hidden = text === null;
  if (banner.textContent !== (text ?? '')) banner.textContent = text ?? '';
}

// Everything but the forms is made anew at each render; the control that had the keyboard's focus
// gets it back in its new form (same "data-key"), so keyboard users keep their place.
function render() {
  let focused = document.activeElement?.dataset?.key ?? null;
  let home = document.activeElement?.closest?.('section[id]')?.id ?? null;
  let then = document.activeElement?.dataset?.then;
  if (focused === null && pendingFocus && focusLost()) ({key: focused, home, then} = pendingFocus);
  pendingFocus = null;
  draw();
  for (const key of busy) {
    for (const el of document.querySelectorAll(`[data-key="${CSS.escape(key)}"]`)) el.setAttribute('aria-disabled', 'true');
  }
  if (focused !== null && document.activeElement?.dataset?.key !== focused) refocus(focused, home, then);
}

// A held button (aria-disabled) keeps its focus but does nothing.
document.addEventListener('click', (ev) => {
  if (ev.target instanceof Element && ev.target.closest('button[aria-disabled="true"]')) {
    ev.preventDefault();
    ev.stopImmediatePropagation();
  }
}, true);

function draw() {
  renderBanner();
  const main = document.getElementById('main');
  main.setAttribute('aria-busy', 'false');
  if (state.fatal) {
    fill(main);
    return;
  }
  if (!view.built) build(main);
  const who = document.getElementById('who');
  who.textContent = state.app ? `Signed in as ${state.app.user} · version ${state.app.version}` : '';
  renderDemo();
  for (const p of PROVIDERS) renderCard(p);
  view.services.render(state);
  renderIPv6();
  renderBinaries();
  const down = daemonDown() || unreachable();
  for (const form of Object.values(view.forms)) form.update(state, {down});
}

function build(main) {
  view.built = true;
  view.demo = h('section', {class: 'demo', id: 'demo', hidden: true});
  view.cards = {};
  view.forms = {};
  const grid = h('div', {class: 'cards'});
  for (const p of PROVIDERS) {
    const live = h('div', {class: 'live', 'aria-live': 'polite'});
    const summary = h('summary', {}, `Connect ${p.name}…`);
    const form = connectForm(p.id, {call, refresh, download});
    view.forms[p.id] = form;
    const details = h('details', {class: 'connect'}, summary, form.element);
    view.cards[p.id] = {live, summary, details};
    grid.append(h('section', {class: 'card', id: `card-${p.id}`, 'aria-labelledby': `title-${p.id}`},
      h('h3', {id: `title-${p.id}`}, p.name), live, details));
  }
  view.states = {};
  view.services = servicesSection({call, act, refresh, connectionOf, unchanged, errorKey, daemonDown});
  view.ipv6 = h('section', {class: 'panel', id: 'ipv6'});
  view.binaries = h('section', {class: 'panel', id: 'binaries'});
  view.network = networkSection({call});
  fill(main, view.demo,
    h('section', {class: 'panel', id: 'connections'}, h('h2', {}, 'Ways in'), grid), view.network.element,
    view.services.element, view.ipv6, view.binaries);
}

refresh();
