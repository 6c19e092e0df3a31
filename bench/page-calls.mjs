// The page's app calls a minute, measured on the real page: Debian's Chromium driven by
// Playwright against the whole local setup (scripts/page-dev, started as the browser test starts
// it: package/ui/test/page-setup.mjs), its timers run at PAGE_CALLS_SCALE (default 0.1) of their
// pace, every POST of a method call counted as it leaves the browser (one held
// "connection.status" with its "watchMs" is one call). Two stretches, in simulated minutes:
//   - a Tailscale sign-in that waits SIGNIN_MINUTES (default 10): from the click on Connect, the
//     stand-in never approving it meanwhile;
//   - calm for CALM_MINUTES (default 10): the sign-in approved, Tailscale connected, nothing
//     moving, after SETTLE_MINUTES (default 1.5) for the rounds after the change.
// Prints one row each in bench/run's layout, beside the most allowed (20 and 7), then the calls of
// each stretch by method; exits 1 when it cannot measure (the page or the setup misbehaving,
// the sign-in ending early, no status looked at). Run in a network namespace of its own
// (bench/page-calls); needs root.
//
// Environment: CORVANE_BUILD_DIR, PAGE_DEV (as for the browser test), CHROMIUM (default
// /usr/bin/chromium).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import {sleep, startSetup, openBrowser} from '../package/ui/test/page-setup.mjs';

const BUILD = process.env.CORVANE_BUILD_DIR;
const PAGE_DEV = process.env.PAGE_DEV;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const number = (name, fallback) => {
  const raw = process.env[name];
  if (raw === undefined || raw === '') return fallback;
  const v = Number(raw);
  if (!(v > 0) || !Number.isFinite(v)) throw new Error(`${name} must be a positive number: ${raw}`);
  return v;
};
const SCALE = number('PAGE_CALLS_SCALE', 0.1);
const SIGNIN_MINUTES = number('SIGNIN_MINUTES', 10);
const CALM_MINUTES = number('CALM_MINUTES', 10);
const SETTLE_MINUTES = number('SETTLE_MINUTES', 1.5);
const MINUTE = 60000 * SCALE;   // a simulated minute, in real milliseconds
const GOALS = {signin: 20, calm: 7};

function row(figure, ours, reference, what) {
  const ratio = reference > 0 ? (ours / reference).toFixed(2) : '-';
  return `${figure.padEnd(34)} ${ours.toFixed(1).padStart(12)} ${String(reference).padStart(12)} ${ratio.padStart(7)}  ${what}`;
}

// The calls sent in [from, to) (real ms), and how many of each method.
function stretch(calls, from, to) {
  const made = calls.filter((c) => c.at >= from && c.at < to);
  const by = {};
  for (const c of made) by[c.method] = (by[c.method] || 0) + 1;
  const minutes = (to - from) / 60000 / SCALE;
  return {count: made.length, minutes, perMinute: made.length / minutes, by};
}

function describe(by) {
  return Object.entries(by).sort((a, b) => b[1] - a[1]).map(([m, n]) => `${m}:${n}`).join(' ');
}

// One POST on a provider stand-in's own socket (its test routes).
function standin(socket, route) {
  return new Promise((resolve, reject) => {
    const req = http.request({socketPath: socket, method: 'POST', path: route, timeout: 10000}, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

async function main() {
  if (!BUILD || !PAGE_DEV) throw new Error('CORVANE_BUILD_DIR and PAGE_DEV must be set');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-page-calls-'));
  const began = Date.now();
  let setup = null;
  let browser = null;
  let measured = false;
  let page = null;
  try {
    setup = await startSetup({build: BUILD, pageDev: PAGE_DEV, dir, limitMs: 180000, stopLimitMs: 30000});
    const {ready} = setup;
    const opened = await openBrowser({ready, timeScale: SCALE, executablePath: CHROMIUM});
    browser = opened.browser;
    const {context, calls} = opened;
    const problems = [];
    page = await context.newPage();
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`);
    });
    await page.goto(ready.url);
    await page.getByRole('heading', {name: 'Ways in'}).waitFor({timeout: 60000});

    // Tailscale's client program, from the feed stand-in, as an administrator fetches it.
    const program = page.locator('#binaries tr[data-product="tailscale"]');
    await program.getByRole('button', {name: 'Download'}).click();
    await program.locator('td.phase[data-phase="ready"]').waitFor({timeout: 120000});

    // The sign-in: DSM HTTP published on Tailscale (enabled by the form, with its confirmation).
    const card = page.locator('#card-tailscale');
    await card.getByText('Connect Tailscale…').click();
    await card.getByLabel(/^DSM HTTP:/).check();
    const enabling = card.getByLabel(/^I confirm enabling DSM HTTP/);
    if (await enabling.isVisible()) await enabling.check();
    const signinFrom = Date.now();
    await card.getByRole('button', {name: 'Connect Tailscale'}).click();
    const waiting = card.locator('.state[data-state="needs-login"]');
    await waiting.waitFor({timeout: 60000});
    const signinTo = signinFrom + SIGNIN_MINUTES * MINUTE;
    await sleep(signinTo - Date.now());
    if (!(await waiting.isVisible())) throw new Error('the sign-in did not wait its whole stretch');
    if (await page.evaluate(() => document.hidden)) throw new Error('the page was hidden');

    // Approved; calm once connected and settled.
    const tailscaleHome = path.join(ready.var, 'connect/tailscale');
    const approved = await standin(path.join(tailscaleHome, 'tailscaled.sock'), '/test/approve');
    if (approved !== 200) throw new Error(`the Tailscale stand-in refused the approval: ${approved}`);
    const connected = card.locator('.state[data-state="connected"]');
    await connected.waitFor({timeout: 60000});
    await sleep(SETTLE_MINUTES * MINUTE);
    const calmFrom = Date.now();
    const calmTo = calmFrom + CALM_MINUTES * MINUTE;
    await sleep(calmTo - Date.now());
    if (!(await connected.isVisible())) throw new Error('Tailscale did not stay connected through the calm stretch');
    if (problems.length) throw new Error(problems.join('\n'));

    const signin = stretch(calls, signinFrom, signinTo);
    const calm = stretch(calls, calmFrom, calmTo);
    for (const [name, s] of [['sign-in', signin], ['calm', calm]]) {
      if (!s.by['connection.status']) throw new Error(`no connection.status in the ${name} stretch: ${describe(s.by)}`);
    }
    const lines = [
      row('Chromium page calls/min, sign-in', signin.perMinute, GOALS.signin,
        `the most allowed; ${signin.count} calls over ${signin.minutes.toFixed(1)} min of a Tailscale sign-in`),
      row('Chromium page calls/min, calm', calm.perMinute, GOALS.calm,
        `the most allowed; ${calm.count} calls over ${calm.minutes.toFixed(1)} min, Tailscale connected`),
      `page calls by method, sign-in: ${describe(signin.by)}`,
      `page calls by method, calm: ${describe(calm.by)}`,
      `(timers at ${SCALE} of their pace; ${((Date.now() - began) / 1000).toFixed(0)} s real so far)`,
    ];
    console.log(lines.join('\n'));
    const over = [];
    if (signin.perMinute > GOALS.signin) over.push(`sign-in ${signin.perMinute.toFixed(1)} > ${GOALS.signin}`);
    if (calm.perMinute > GOALS.calm) over.push(`calm ${calm.perMinute.toFixed(1)} > ${GOALS.calm}`);
    if (over.length) console.log(`page calls over the goal: ${over.join('; ')}`);
    measured = true;
  } catch (e) {
    // How the page looked, beside the setup's logs.
    if (page) {
      await page.screenshot({path: path.join(dir, 'failed.png'), fullPage: true}).catch(() => {});
      const text = await page.locator('body').innerText().catch(() => '(no text)');
      fs.writeFileSync(path.join(dir, 'failed.txt'), text);
    }
    throw e;
  } finally {
    await browser?.close().catch(() => {});
    if (setup) {
      const code = await setup.stop();
      if (code !== 0) {
        console.error(fs.readFileSync(path.join(dir, 'page-dev.log'), 'utf8'));
        throw new Error(`page-dev did not stop cleanly: ${code}`);
      }
    }
    if (measured) fs.rmSync(dir, {recursive: true, force: true});
    else console.error(`bench/page-calls: the setup's logs are kept in ${dir}`);
  }
}

main().catch((e) => {
  console.error(`bench/page-calls: cannot measure: ${e.stack || e.message}`);
  process.exit(1);
});
