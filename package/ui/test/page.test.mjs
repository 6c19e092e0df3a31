// The package's page in Debian's Chromium, driven by Playwright, against the whole local setup
// (scripts/page-dev): lighttpd serving the page and the app as DSM would, the DSM stand-in with
// a signed-in administrator, a real linkd (the test build) and the providers' stand-ins from the
// release-feed stand-in. The scenarios run in order on one setup, as an administrator would go.
// CTest runs it in a network namespace whose only global IPv6 address is 2a00:1:2::5
// (in-network-namespace.sh).
//
// Environment: CORVANE_BUILD_DIR (a build with the targets page-dev needs), PAGE_DEV (the
// script), PAGE_ARTIFACTS (where the screenshots go; default BUILD/page-artifacts), CHROMIUM
// (default /usr/bin/chromium). Needs root; exits 77 (skipped) where page-dev can't make its
// namespace.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import {sleep, waitUntil, startSetup, openBrowser} from './page-setup.mjs';

const BUILD = process.env.CORVANE_BUILD_DIR;
const PAGE_DEV = process.env.PAGE_DEV;
const ARTIFACTS = process.env.PAGE_ARTIFACTS || path.join(BUILD || '.', 'page-artifacts');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// Every wait below is a limit on what the page shows, scaled like the other tests' limits
// (CORVANE_TEST_TIME_SCALE: slower machines, emulators).
const SECOND = 1000 * (Number(process.env.CORVANE_TEST_TIME_SCALE) || 1);
// The page's polling runs at four times its pace here: its slower rounds stay within the waits below.
const TIME_SCALE = 0.25;

let dir;
let setup;         // page-dev: {setup, ready, stop} (page-setup.mjs)
let ready;         // the fields of DIR/ready
let browser;
let context;
let page;
const LONG_NAME = 'Photo-and-video-library-of-the-whole-family-with-every-album-since-2004-archive-x'.slice(0, 80);
const requests = [];   // every URL the browser asked for
let calls = [];        // every method call the page made: {method, params, at}
const failures = [];   // answers with an HTTP error status
const problems = [];   // page errors and console errors

// One POST on linkd's control socket.
function control(route, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({socketPath: path.join(ready.var, 'connect/control.sock'), method: 'POST', path: route,
      headers: {'Content-Type': 'application/json'}, timeout: 10 * SECOND}, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({status: res.statusCode, text}));
    });
    req.on('error', reject);
    req.end(body || '');
  });
}

// One POST on a provider stand-in's own socket (its test routes).
function standin(socket, route) {
  return new Promise((resolve, reject) => {
    const req = http.request({socketPath: socket, method: 'POST', path: route, timeout: 10 * SECOND}, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

// Makes the feed stand-in publish a newer release of `product` (page-dev restarts it at SIGHUP);
// answers the new version.
async function publishNewer(product) {
  const version = {tailscale: '1.92.0', netbird: '0.79.2', cloudflared: '2026.9.0'}[product];
  const setupDir = path.join(dir, 'setup');
  // Downloads take a few seconds, so the page sees them on their way.
  fs.writeFileSync(path.join(setupDir, 'feed-versions'), `${product}=${version}\npace-ms=6000\n`);
  fs.rmSync(path.join(setupDir, 'feed-ready'), {force: true});
  process.kill(Number(ready.pid), 'SIGHUP');
  await waitUntil('the feed to publish the new release', () => fs.existsSync(path.join(setupDir, 'feed-ready')), 60 * SECOND);
  return version;
}

// A screenshot at 1280 px and one at a phone's 390 px.
async function shot(name) {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  const size = page.viewportSize();
  await page.screenshot({path: path.join(ARTIFACTS, `${name}.png`), fullPage: true});
  await page.setViewportSize({width: 390, height: 844});
  await page.screenshot({path: path.join(ARTIFACTS, `${name}-390.png`), fullPage: true});
  await page.setViewportSize(size);
}

// The outcome of the check the card runs: waits as long as the page shows it checking (the check
// ends at a deadline of its own, however loaded the machine), then reads what it shows.
async function checkOutcome(c) {
  const row = c.locator('.check-row');
  await row.getByText(/Checking|Reachable|Not reachable/).first().waitFor({timeout: 30 * SECOND});
  let text = '';
  await waitUntil('the check to end', async () => {
    text = (await row.textContent()).trim();
    return !text.includes('Checking');
  }, 300 * SECOND);
  return text;
}

function card(provider) {
  return page.locator(`#card-${provider}`);
}

// Presses Tab until `target` has the focus (the keyboard alone, as its user goes).
async function tabTo(target, limit = 80) {
  for (let i = 0; i < limit; i += 1) {
    if (await target.evaluate((el) => el === document.activeElement)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${target}`);
}

const focusedKey = () => page.evaluate(() => document.activeElement?.dataset?.key ?? document.activeElement?.tagName);

// axe-core (pinned in package.json) over the whole page as it is now: no violation at all.
const AXE = fs.readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
async function noViolations(what) {
  // Evaluated through the browser's debugger, so the page's Content Security Policy stays as it is.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, {resultTypes: ['violations']});
    return r.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join('; ')})`);
  });
  assert.deepEqual(found, [], `${what}: ${found.join('\n')}`);
}

// The page at a width: nothing overflows sideways, every button can be reached.
async function fitsWidth(width) {
  await page.setViewportSize({width, height: 844});
  const wide = await page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('#main button, #main a, #main input, #main select')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.right > document.documentElement.clientWidth + 1) out.push(`${el.outerHTML.slice(0, 80)} at ${Math.round(r.right)}`);
    }
    return {out, scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth};
  });
  assert.deepEqual(wide.out, [], `at ${width} px`);
  assert.ok(wide.scroll <= wide.client, `at ${width} px the page scrolls sideways: ${wide.scroll}`);
}

// The contrast of two CSS colours (WCAG's relative luminance).
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The row of a client program in the table.
function programRow(product) {
  return page.locator(`#binaries tr[data-product="${product}"]`);
}

// Waits until the program's row shows `version` installed and the phase "ready".
async function installed(product, version) {
  await page.locator(`#binaries tr[data-product="${product}"][data-current="${version}"] td.phase[data-phase="ready"]`)
    .waitFor({timeout: 120 * SECOND});
}

// A scenario: on failure, a screenshot of how the page looked is kept beside the others.
function scenario(name, body) {
  test(name, async () => {
    try {
      await body();
    } catch (e) {
      if (page) await shot(`failed-${name.slice(0, 40).replace(/[^a-z0-9]+/gi, '-')}`).catch(() => {});
      throw e;
    }
  });
}

before(async () => {
  assert.ok(BUILD && PAGE_DEV, 'CORVANE_BUILD_DIR and PAGE_DEV must be set');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-page-test-'));
  fs.rmSync(ARTIFACTS, {recursive: true, force: true});
  setup = await startSetup({build: BUILD, pageDev: PAGE_DEV, dir, limitMs: 180 * SECOND, stopLimitMs: 30 * SECOND});
  ready = setup.ready;
  ({browser, context, calls} = await openBrowser({ready, timeScale: TIME_SCALE, executablePath: CHROMIUM}));
  // Violations of the page's Content Security Policy, as the page itself sees them.
  await context.addInitScript(() => {
    window.cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  context.on('request', (r) => requests.push(r.url()));
  context.on('response', (r) => {
    if (r.status() >= 400) failures.push(`${r.status()} ${r.url()}`);
  });
  page = await context.newPage();
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    // A failed load is judged by its response (failures), not by the console's line about it.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`);
  });
  await page.goto(ready.url);
});

after(async () => {
  await browser?.close();
  if (setup && setup.setup.exitCode === null) {
    const code = await setup.stop();
    if (code !== 0) {
      console.log(fs.readFileSync(path.join(dir, 'page-dev.log'), 'utf8'));
      assert.fail(`page-dev did not stop cleanly: ${code}`);
    }
  }
  if (dir && process.exitCode === undefined) fs.rmSync(dir, {recursive: true, force: true});
});

scenario('the page loads under its Content Security Policy and asks nothing of other origins', async () => {
  const policy = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
  assert.match(policy, /default-src 'none'/);
  assert.match(policy, /script-src 'self'(;|$)/);
  assert.match(policy, /connect-src 'self'(;|$)/);
  await page.getByRole('heading', {name: 'Ways in'}).waitFor();
  // An inline script is refused by the policy.
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.inlineRan = true;';
    document.body.append(s);
  });
  assert.equal(await page.evaluate(() => window.inlineRan), undefined);
  await waitUntil('the policy to report the inline script',
    async () => (await page.evaluate(() => window.cspViolations)).some((v) => v.startsWith('script-src')), 5 * SECOND);
});

// Runs a table of checks, each named in its failure.
async function rows(table) {
  for (const [name, check] of table) {
    try {
      await check();
    } catch (e) {
      e.message = `${name}: ${e.message}`;
      throw e;
    }
  }
}

// What the page says before anything is set up: each row a fault it once had.
const FIRST_LOOK = [
  ['a card never used offers no Forget', async () => {
    assert.equal(await page.getByRole('button', {name: 'Forget settings'}).count(), 0);
  }],
  ['a program not installed shows no update', async () => {
    await programRow('tailscale').getByText('not installed').waitFor();
    assert.equal(await page.locator('#binaries').getByText('update available').count(), 0);
  }],
  ['a form says its client program is missing, with a Download button', async () => {
    const c = card('tailscale');
    await c.getByText('Connect Tailscale…').click();
    await c.getByText('client program is not installed').waitFor();
    await c.locator('[data-key="form-download-tailscale"]').waitFor();
    await c.getByText('Connect Tailscale…').click();
  }],
];

scenario('demo mode is marked as a simulation and can be started and ended, by keyboard alone', async () => {
  const demo = page.locator('#demo');
  await demo.getByText('simulation', {exact: true}).waitFor();
  await demo.getByText('nothing becomes reachable from outside').waitFor();
  await shot('01-demo');
  // The code is filled in; nothing asks to type it again.
  assert.equal(await demo.getByLabel('Test code').inputValue(), 'trial-linkup');
  // A wrong code is refused beside the form, once; the refusal goes when the field changes.
  await demo.getByLabel('Test code').fill('nope');
  await demo.getByRole('button', {name: 'Start the demo'}).click();
  await demo.getByText('that is not the test code').waitFor();
  assert.equal(await demo.locator('.error').count(), 1);
  await demo.getByLabel('Test code').fill('trial-linkup');
  // From the top of the page, by keyboard only.
  await page.locator('body').focus();
  await tabTo(demo.getByRole('button', {name: 'Start the demo'}));
  await page.keyboard.press('Enter');
  await demo.getByText('Simulated: Connected').waitFor();
  // The focus stays in the demo's box (its heading, since the button it pressed is gone).
  await waitUntil('the focus to stay in the demo', async () =>
    page.evaluate(() => Boolean(document.activeElement?.closest('#demo'))), 10 * SECOND);
  await shot('02-demo-connected');
  await tabTo(demo.getByRole('button', {name: 'End the demo'}));
  await page.keyboard.press('Enter');
  await demo.getByRole('button', {name: 'Start the demo'}).waitFor();
  await rows(FIRST_LOOK);
});

scenario('a service added with a name holding markup is shown as text; enabling asks for confirmation', async () => {
  const name = '<img src=x onerror="window.pwned=1">Files';
  await page.getByRole('button', {name: 'Add a service…'}).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Name').fill(name);
  await dialog.getByLabel('Kind').selectOption('http');
  await dialog.getByLabel('Port on this NAS').fill('8080');
  await dialog.getByLabel(/^Enabled/).check();
  await dialog.getByRole('button', {name: 'Save'}).click();
  // Enabled without the confirmation: refused in the form, nothing sent.
  await dialog.getByText('Confirm the exposure').waitFor();
  await dialog.getByLabel(/^I confirm/).check();
  await dialog.getByRole('button', {name: 'Save'}).click();
  await dialog.waitFor({state: 'detached'});
  const row = page.locator('#services tbody tr').filter({hasText: 'Files'});
  await row.getByRole('rowheader', {name, exact: true}).waitFor();
  await row.getByText('Enabled').waitFor();
  assert.equal(await page.locator('#services img').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  // DSM's HTTP port, enabled through the confirmation dialog.
  const dsm = page.locator('#services tbody tr').filter({has: page.getByRole('rowheader', {name: 'DSM HTTP', exact: true})});
  await dsm.getByRole('button', {name: 'Enable'}).click();
  await page.getByRole('dialog').getByText('can then be published').waitFor();
  await page.getByRole('dialog').getByRole('button', {name: 'Enable'}).click();
  await dsm.getByText('Enabled').waitFor();
  // A name of 80 characters wraps and keeps the actions on screen.
  await page.getByRole('button', {name: 'Add a service…'}).click();
  await dialog.getByLabel('Name').fill(LONG_NAME);
  await dialog.getByLabel('Port on this NAS').fill('8081');
  await dialog.getByRole('button', {name: 'Save'}).click();
  await dialog.waitFor({state: 'detached'});
  await page.locator('#services').getByText(LONG_NAME).waitFor();
  await fitsWidth(1280);
  await fitsWidth(390);
  await page.setViewportSize({width: 1280, height: 800});
  await shot('03-services');
});

scenario('client programs: downloaded, updated with its progress to ready, rolled back', async () => {
  for (const [product, version] of [['tailscale', '1.90.6'], ['cloudflared', '2026.8.2'], ['netbird', '0.78.1']]) {
    await programRow(product).getByRole('button', {name: 'Download'}).click();
    await installed(product, version);
  }
  const row = programRow('netbird');
  const newer = await publishNewer('netbird');
  // By keyboard: the button keeps the focus through the renders that follow.
  await row.getByRole('button', {name: 'Check for updates'}).focus();
  await page.keyboard.press('Enter');
  await row.getByText('update available').waitFor({timeout: 30 * SECOND});
  await waitUntil('the focus to come back', async () =>
    (await page.evaluate(() => document.activeElement?.dataset?.key)) === 'binaries.check-netbird', 10 * SECOND);
  await row.getByRole('button', {name: 'Update', exact: true}).click();
  // The phases on their way, each with its progress bar, as long as the page sees them.
  await row.locator('progress').waitFor({timeout: 30 * SECOND});
  await shot('04-update-progress');
  await installed('netbird', newer);
  await row.getByText('before: 0.78.1').waitFor();
  await row.getByRole('button', {name: 'Roll back'}).click();
  await page.getByRole('dialog').getByRole('button', {name: 'Roll back'}).click();
  await installed('netbird', '0.78.1');
  await shot('05-rolled-back');
});

scenario('a quick Cloudflare tunnel connected from its form with the confirmation', async () => {
  const c = card('cloudflare');
  await c.getByText('Connect Cloudflare Tunnel…').click();
  // A token typed and then left behind by another choice does not stay in the page.
  await c.getByLabel(/^A tunnel I created/).check();
  await c.getByLabel('Tunnel token', {exact: true}).fill('eyJhIjoi-not-a-real-token');
  await c.getByLabel(/^Temporary address/).check();
  await c.getByLabel(/^A tunnel I created/).check();
  assert.equal(await c.getByLabel('Tunnel token', {exact: true}).inputValue(), '');
  await c.getByLabel(/^Temporary address/).check();
  await c.getByRole('button', {name: 'Start the tunnel'}).click();
  await c.getByText('Tick the confirmation').waitFor();
  // The keyboard alone from here: the refusal goes as soon as the confirmation is ticked.
  await tabTo(c.getByLabel(/^I confirm: DSM's web interface/));
  await page.keyboard.press('Space');
  await c.getByText('Tick the confirmation').waitFor({state: 'hidden'});
  await tabTo(c.getByRole('button', {name: 'Start the tunnel'}));
  await page.keyboard.press('Enter');
  await c.locator('.state[data-state="connected"]').waitFor({timeout: 60 * SECOND});
  const link = c.locator('a[href*="trycloudflare.com"]').first();
  await link.waitFor();
  assert.match(await link.getAttribute('href'), /^https:\/\/[a-z0-9-]+\.trycloudflare\.com/);
  assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
  await shot('06-cloudflare-quick');
});

scenario('a Tailscale login: its URL appears, the stand-in completes it, the card shows the endpoints', async () => {
  // The tailnet's name, as the provider reports it, holds markup: it must show as text.
  const tailscaleHome = path.join(ready.var, 'connect/tailscale');
  const scenarioFile = path.join(tailscaleHome, 'scenario.json');
  const scenario = JSON.parse(fs.readFileSync(scenarioFile, 'utf8'));
  fs.writeFileSync(scenarioFile, JSON.stringify({...scenario, tailnet: '<b id="bold">alice</b>@example.com'}));
  const c = card('tailscale');
  await c.getByText('Connect Tailscale…').click();
  await c.getByLabel(/^DSM HTTP:/).check();
  await c.getByRole('button', {name: 'Connect Tailscale'}).click();
  await c.locator('.state[data-state="needs-login"]').waitFor({timeout: 60 * SECOND});
  // Waiting for its sign-in, Tailscale publishes nothing yet.
  assert.equal(await page.locator('#services li[data-provider="tailscale"]').count(), 0);
  const login = c.locator('.login a');
  await login.waitFor();
  assert.match(await login.getAttribute('href'), /^https:\/\//);
  await shot('07-tailscale-login');
  assert.equal(await standin(path.join(tailscaleHome, 'tailscaled.sock'), '/test/approve'), 200);
  await c.locator('.state[data-state="connected"]').waitFor({timeout: 60 * SECOND});
  await c.locator('.endpoints a').first().waitFor();
  await c.getByText('<b id="bold">alice</b>@example.com').waitFor();
  assert.equal(await page.locator('#bold').count(), 0);
  // DSM HTTP is published on Tailscale now.
  const dsm = page.locator('#services tbody tr').filter({has: page.getByRole('rowheader', {name: 'DSM HTTP', exact: true})});
  await dsm.getByText('Tailscale').waitFor({timeout: 30 * SECOND});
  // Checked from the page, by keyboard: the focus stays on the button through the check.
  await c.getByRole('button', {name: 'Check now'}).focus();
  await page.keyboard.press('Enter');
  assert.match(await checkOutcome(c), /✔ Reachable/);
  assert.equal(await focusedKey(), 'check-tailscale');
  await shot('08-tailscale-connected');
});

scenario('IPv6: the public address shown, services published there after the confirmation', async () => {
  const panel = page.locator('#ipv6');
  await panel.getByText('✔ IPv6 can be used').waitFor({timeout: 60 * SECOND});
  await panel.getByText('2a00:1:2::5/64').waitFor();
  const c = card('ipv6');
  await c.getByText('Connect IPv6…').click();
  // DSM's HTTPS port is not enabled yet: the form offers it and enables it with its own confirmation.
  await c.getByLabel(/^DSM HTTPS:.*not enabled yet/).check();
  await c.getByRole('button', {name: 'Publish over IPv6'}).click();
  await c.getByText('Tick the confirmation to enable DSM HTTPS').waitFor();
  await c.getByLabel(/^I confirm enabling DSM HTTPS/).check();
  await c.getByRole('button', {name: 'Publish over IPv6'}).click();
  await c.getByText('Tick the confirmation').waitFor();
  // The confirmation names the services and the address they become reachable at.
  const confirm = c.getByLabel(/^I confirm: DSM HTTP \(port \d+\).*2a00:1:2::5/);
  await confirm.check();
  await c.getByRole('button', {name: 'Publish over IPv6'}).click();
  await c.locator('.state[data-state="connected"]').waitFor({timeout: 60 * SECOND});
  await c.locator('a[href^="http://[2a00:1:2::5]:"]').first().waitFor();
  await c.locator('a[href^="https://[2a00:1:2::5]:"]').first().waitFor();
  assert.ok(calls.some(({method, params}) => method === 'ports.dsmset' && params?.id === 'dsm-https' &&
    params.enabled === true && params.confirmExposure === true), 'DSM HTTPS enabled from the IPv6 form');
  await shot('09-ipv6');
});

scenario('a NetBird sign-in in the browser: its link and code appear, the stand-in completes it', async () => {
  const c = card('netbird');
  await c.getByText('Connect NetBird…').click();
  // Keyboard only: the choice, then the button.
  await c.getByLabel(/^I sign in in the browser/).focus();
  await page.keyboard.press('Space');
  await c.getByRole('button', {name: 'Connect NetBird'}).focus();
  await page.keyboard.press('Enter');
  await c.locator('.login .user-code').waitFor({timeout: 60 * SECOND});
  // The code holds a hyphen: it stays on one line.
  assert.equal(await c.locator('.login .user-code').evaluate((el) => getComputedStyle(el).whiteSpace), 'nowrap');
  assert.match(await c.locator('.login a').getAttribute('href'), /^https:\/\//);
  await shot('10-netbird-login');
  assert.equal(await standin(path.join(ready.var, 'connect/netbird/client/netbird.sock'), '/test/complete'), 200);
  await c.locator('.state[data-state="connected"]').waitFor({timeout: 60 * SECOND});
  await c.getByText('Good to know').waitFor();
  await rows(CONNECTED);
});

// With every provider connected: each row a fault the page once had.
const serviceRow = (name) => page.locator('#services tbody tr').filter({has: page.getByRole('rowheader', {name, exact: true})});
const CONNECTED = [
  ['a service is published only where it is, and says how to add it elsewhere', async () => {
    const https = serviceRow('DSM HTTPS');
    await https.locator('li[data-provider="ipv6"]').waitFor({timeout: 30 * SECOND});
    await https.getByText('Not on Tailscale: add it with Tailscale → Change settings.').waitFor();
    assert.equal(await https.locator('li[data-provider="tailscale"]').count(), 0);
    await serviceRow('DSM HTTP').locator('li[data-provider="tailscale"]').waitFor();
    const note = await page.locator('#services .note').first().innerText();
    assert.doesNotMatch(note, /exactly these services/);
  }],
  ['no code and no bare step shows anywhere', async () => {
    const text = await page.locator('body').innerText();
    assert.doesNotMatch(text, /\b[a-z]+_[a-z_]+\b/);
    assert.doesNotMatch(text, /Step: /);
  }],
  ['IPv6 without a public address says why, and recovers', async () => {
    const c = card('ipv6');
    execFileSync('ip', ['-6', 'addr', 'del', '2a00:1:2::5/64', 'dev', 'v0']);
    try {
      await c.locator('.state[data-state="failed"]').waitFor({timeout: 60 * SECOND});
      await c.getByText('no public (global) IPv6 address').waitFor();
      assert.equal(await page.getByText('Connector or connection settings unavailable').count(), 0);
      await shot('10-ipv6-no-address');
    } finally {
      execFileSync('ip', ['-6', 'addr', 'add', '2a00:1:2::5/64', 'dev', 'v0', 'nodad']);
    }
    await c.locator('.state[data-state="connected"]').waitFor({timeout: 60 * SECOND});
  }],
  ['a refused setup key stays in its field; the error names the field, once, and goes when it changes', async () => {
    const c = card('netbird');
    const summary = c.locator('summary');
    await summary.click();
    await c.getByLabel('With a setup key').check();
    await c.getByLabel('Setup key', {exact: true}).fill('nb-setup-key-0000');
    await c.getByLabel('My self-hosted management server').check();
    await c.getByLabel('Management server address').fill('ftp://netbird.example.com');
    await c.getByRole('button', {name: 'Connect NetBird'}).click();
    const error = c.locator('form .error');
    await error.getByText('Management server address:').waitFor({timeout: 30 * SECOND});
    assert.equal((await error.innerText()).split('Management server address').length, 2);
    assert.equal(await c.getByLabel('Setup key', {exact: true}).inputValue(), 'nb-setup-key-0000');
    await c.getByLabel('Management server address').fill('https://netbird.example.com');
    await error.waitFor({state: 'hidden'});
    // Closing the form takes the key away.
    await summary.click();
    await waitUntil('the closed form to drop the key', async () =>
      (await c.getByLabel('Setup key', {exact: true}).inputValue()) === '', 5 * SECOND);
  }],
];

// Every form and dialog open, at 1280 and 390 px, light and dark: axe finds nothing, nothing
// overflows, the outlines and borders keep 3:1. None of it asks the app anything.
const LOOKS = [
  ['forms open: no violation, nothing overflows', async () => {
    for (const summary of await page.locator('details.connect > summary').all()) {
      if (!(await summary.evaluate((el) => el.parentElement.open))) await summary.click();
    }
    for (const width of [1280, 390]) {
      await fitsWidth(width);
      await noViolations(`forms open at ${width} px`);
      await page.screenshot({path: path.join(ARTIFACTS, `13-forms-open-${width}.png`), fullPage: true});
    }
    await page.setViewportSize({width: 1280, height: 800});
  }],
  ['dialogs open: no violation', async () => {
    for (const width of [1280, 390]) {
      await page.setViewportSize({width, height: 844});
      await page.getByRole('button', {name: 'Add a service…'}).click();
      await page.getByRole('dialog').waitFor();
      await noViolations(`the service dialog at ${width} px`);
      await page.screenshot({path: path.join(ARTIFACTS, `14-dialog-${width}.png`)});
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({state: 'detached'});
      await serviceRow(LONG_NAME).getByRole('button', {name: 'Enable'}).click();
      await page.getByRole('dialog').getByText('can then be published').waitFor();
      await noViolations(`the confirmation at ${width} px`);
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({state: 'detached'});
    }
    await page.setViewportSize({width: 1280, height: 800});
  }],
  ['dark and light: the focus outline and the fields\' borders keep 3:1', async () => {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({colorScheme: scheme});
      const colours = await page.evaluate(() => {
        const panel = getComputedStyle(document.querySelector('.panel')).backgroundColor;
        const input = document.querySelector('.field input:not([type="checkbox"]):not([type="radio"])');
        const button = document.querySelector('#services button');
        button.focus({focusVisible: true});
        return {panel, border: getComputedStyle(input).borderTopColor, outline: getComputedStyle(button).outlineColor,
          back: getComputedStyle(document.documentElement).backgroundColor};
      });
      assert.ok(contrast(colours.border, colours.panel) >= 3, `${scheme}: ${JSON.stringify(colours)}`);
      assert.ok(contrast(colours.outline, colours.panel) >= 3, `${scheme}: ${JSON.stringify(colours)}`);
      if (scheme === 'dark') {
        assert.ok(contrast(colours.back, 'rgb(0, 0, 0)') < 2, `the dark scheme is dark: ${colours.back}`);
        await noViolations('dark, forms open');
        await shot('15-dark');
      }
    }
    await page.emulateMedia({colorScheme: 'light'});
    const open = page.locator('details.connect[open] > summary');
    while (await open.count() > 0) await open.first().click();
  }],
];

scenario('calm, the page asks the app at most 7 times a minute, the client programs once', async () => {
  await sleep(10 * SECOND);  // the rounds after the sign-in ended
  const start = calls.length;
  const windowMs = 45 * SECOND;
  const began = Date.now();
  // The page looked at meanwhile: it asks nothing for that.
  await rows(LOOKS);
  await sleep(Math.max(0, windowMs - (Date.now() - began)));
  const made = calls.slice(start).map((c) => c.method);
  const minutes = Math.max(windowMs, Date.now() - began) / TIME_SCALE / (60 * SECOND);
  // One round more of everything at the window's edges at most.
  assert.ok(made.length <= 7 * minutes + 6, `${made.length} calls in ${minutes} minutes: ${made.join(' ')}`);
  const count = (method) => made.filter((m) => m === method).length;
  assert.ok(count('connection.status') >= 2, made.join(' '));  // it still looks (each round also waits for its calls)
  assert.ok(count('binaries.status') <= 3 * (minutes + 1), made.join(' '));
  assert.ok(count('ports.list') <= minutes + 1 && count('ipv6.status') <= minutes + 1, made.join(' '));
});

scenario('Forget on each provider: offered once it is disconnected, confirmed, its outcome in words', async () => {
  for (const [id, listedHere] of [['cloudflare', 'Cloudflare dashboard'], ['tailscale', 'Tailscale admin console'],
    ['ipv6', 'Nothing is kept anywhere else'], ['netbird', 'NetBird dashboard']]) {
    const c = card(id);
    // Connected: Disconnect first; no Forget.
    assert.equal(await c.locator(`[data-key="forget-${id}"]`).count(), 0, id);
    // By keyboard: the focus goes on to Forget, the button that replaces Disconnect.
    await c.getByRole('button', {name: 'Disconnect'}).focus();
    await page.keyboard.press('Enter');
    await c.locator('.state[data-state="disconnected"]').waitFor({timeout: 60 * SECOND});
    await waitUntil(`the focus on ${id}'s Forget`, async () => (await focusedKey()) === `forget-${id}`, 10 * SECOND);
    const forget = c.getByRole('button', {name: 'Forget settings'});
    await forget.click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText(listedHere).waitFor();
    await dialog.getByRole('button', {name: 'Forget'}).click();
    await c.locator(`[data-forgot="${id}"]`).waitFor({timeout: 60 * SECOND});
    const words = await c.locator(`[data-forgot="${id}"]`).innerText();
    assert.match(words, /^Forgotten: /, `${id}: ${words}`);
    assert.doesNotMatch(words, /Still listed/, `${id}: ${words}`);
    // Nothing saved any more: nothing to forget.
    await forget.waitFor({state: 'detached'});
  }
  await shot('11-forgotten');
});

scenario('the daemon stopped: one banner within 10 s, the forms disabled, no other cause', async () => {
  // Calm before: the banner must not wait for the next round.
  await sleep(3 * SECOND);
  const stopped = Date.now();
  execFileSync(ready.linkd, ['stop', '/var/packages/Corvane/target', ready.var], {stdio: 'ignore', timeout: 30 * SECOND});
  const banner = page.locator('#banner');
  await banner.getByText('connection service is not running').waitFor({timeout: 60 * SECOND});
  const took = Date.now() - stopped;
  console.log(`banner ${took} ms after the daemon stopped`);
  assert.ok(took < 10 * SECOND, `the banner came ${took} ms after the daemon stopped`);
  // Wait a round of everything, so that a stale port observation would have shown by now.
  await sleep(20 * SECOND);
  assert.equal(await page.locator('#main .error:visible').count(), 0);
  assert.equal(await page.getByRole('alert').filter({visible: true}).count(), 1);
  assert.equal(await page.getByText('could not be detected').count(), 0);
  const c = card('tailscale');
  await c.locator('summary').click();
  await c.getByText('Connecting needs Corvane\'s connection service, which is not running').waitFor();
  assert.equal(await c.getByRole('button', {name: 'Connect Tailscale'}).isDisabled(), true);
  await shot('12-daemon-stopped');
});

scenario('every request went to the page\'s own origin and nothing broke', async () => {
  const origin = new URL(ready.url).origin;
  const elsewhere = requests.filter((u) => new URL(u).origin !== origin);
  assert.deepEqual(elsewhere, []);
  // The one the first scenario caused on purpose aside.
  assert.deepEqual(await page.evaluate(() => window.cspViolations.filter((v) => !v.startsWith('script-src-elem inline'))), []);
  // The inline script the first scenario added on purpose was refused once, and nothing else broke.
  const refused = problems.filter((p) => p.startsWith('console: Executing inline script violates'));
  assert.equal(refused.length, 1, refused.join('\n'));
  assert.deepEqual(problems.filter((p) => !refused.includes(p)), []);
  // Only the icons DSM provides (not the local setup) may be missing.
  assert.deepEqual(failures.filter((f) => !/\/(favicon\.ico|images\/corvane_32\.png)$/.test(f)), []);
  // Whatever the page sent, an exposure went out only with the administrator's confirmation.
  const exposing = calls.filter(({method, params}) =>
    (method === 'connection.connect' && (['cloudflare', 'ipv6'].includes(params?.provider) || params?.funnel)) ||
    ((method === 'ports.upsert' || method === 'ports.dsmset') && params?.enabled));
  assert.ok(exposing.length >= 4, JSON.stringify(calls.map((c) => c.method)));
  for (const c of exposing) assert.equal(c.params.confirmExposure, true, JSON.stringify(c));
});
