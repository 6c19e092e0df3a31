// The network test's card: which way in works on the NAS's network, with the reason for each
// provider, one recommendation and the time of the run. It asks "network.status" once when the
// page opens and then only while a run it shows is in progress; "Test this network again"
// starts a run (or joins the one under way).
import {h, fill} from './dom.js';
import {PROVIDERS, errorWords} from './words.js';

const VERDICTS = {
  'works': {symbol: '✔', tone: 'good', words: 'Works'},
  'relays only': {symbol: '◐', tone: 'attention', words: 'Works through relays only'},
  'will not work': {symbol: '✖', tone: 'bad', words: 'Will not work'},
  'may work': {symbol: '?', tone: 'attention', words: 'May work'},
  'unknown': {symbol: '…', tone: 'idle', words: 'Could not be told'},
};

const CHECKS = {
  router: 'Router',
  udp: 'Outbound UDP',
  quic: 'QUIC to Cloudflare (UDP 7844)',
  ipv6: 'IPv6 route',
  dns: 'Name resolution',
  https: 'HTTPS (TCP 443)',
  clock: 'Clock',
};

const CHECK_STATES = {ok: '✔', failed: '✖', unknown: '…'};

const POLL_MS = 1500;

// `call(method, params)` is the page's method call.
export function networkSection({call}) {
  const element = h('section', {class: 'panel', id: 'network', 'aria-labelledby': 'network-title'});
  const live = h('div', {'aria-live': 'polite'});
  const button = h('button', {type: 'button', 'data-key': 'network-refresh', onclick: () => start()}, 'Test this network');
  let report = null;
  let error = null;
  let timer = null;
  const scale = Number(globalThis.corvaneTimeScale) || 1;

  function time(text) {
    const d = new Date(text);
    return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
  }

  function verdictRow(v) {
    const p = PROVIDERS.find((x) => x.id === v.provider);
    const words = VERDICTS[v.verdict] ?? VERDICTS.unknown;
    return h('li', {'data-provider': v.provider, 'data-verdict': v.verdict},
      h('span', {class: `state tone-${words.tone}`},
        h('span', {class: 'symbol', 'aria-hidden': 'true'}, words.symbol), ' ', `${p ? p.name : v.provider}: ${words.words}`),
      ' — ', v.reason);
  }

  function draw() {
    const running = report?.state === 'running';
    const parts = [];
    if (error) parts.push(h('p', {class: 'error', role: 'alert'}, errorWords(error)));
    if (running) {
      parts.push(h('p', {class: 'state tone-busy'}, h('span', {class: 'symbol', 'aria-hidden': 'true'}, '⟳'), ' ',
        'Testing this network… (at most 15 seconds)'));
    }
    if (report && report.state === 'not-run') {
      parts.push(h('p', {class: 'muted'}, 'This network has not been tested yet.'));
    }
    if (report && report.finishedAt) {
      parts.push(h('p', {class: 'recommendation'}, h('strong', {}, report.recommendation)));
      parts.push(h('ul', {class: 'plain verdicts'}, (report.providers || []).map(verdictRow)));
      parts.push(h('details', {class: 'checks'}, h('summary', {}, 'What the test saw'),
        h('ul', {class: 'plain'}, (report.checks || []).map((c) =>
          h('li', {'data-check': c.name}, `${CHECK_STATES[c.state] ?? '…'} ${CHECKS[c.name] ?? c.name}: ${c.detail}`)))));
      parts.push(h('p', {class: 'muted', id: 'network-time'}, `Tested ${time(report.finishedAt)}.`));
    }
    fill(live, parts);
    button.disabled = running;
    button.textContent = report && report.finishedAt ? 'Test this network again' : 'Test this network';
  }

  function follow() {
    clearTimeout(timer);
    timer = null;
    if (report?.state === 'running') timer = setTimeout(() => ask('network.status'), POLL_MS / scale);
  }

  async function ask(method) {
    try {
      report = await call(method);
      error = null;
    } catch (e) {
      error = e;
    }
    draw();
    follow();
  }

  function start() {
    button.disabled = true;
    return ask('network.refresh');
  }

  fill(element, h('h2', {id: 'network-title'}, 'Which way in works on this network'),
    h('p', {class: 'hint'}, 'A test of what this network lets through: the router, outbound UDP, IPv6, name resolution, HTTPS and the clock.'),
    live, h('p', {class: 'actions'}, button));
  ask('network.status');
  return {element};
}
