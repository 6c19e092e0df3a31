// The network test's card in Debian's Chromium, driven by Playwright, on the page's own files
// behind a stand-in of the app and DSM's sign-in: the reports are those the daemon's namespace
// scenarios produced (network-reports.json, from src/nettest's network test). Each scenario is
// started with the card's button, followed while it runs and shown when done; a screenshot of
// the card for each lands in PAGE_ARTIFACTS. Environment: PAGE_ARTIFACTS (default
// ./page-artifacts), CHROMIUM (default /usr/bin/chromium).
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const UI = path.join(HERE, '..');
const ARTIFACTS = process.env.PAGE_ARTIFACTS || path.join(process.cwd(), 'page-artifacts');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SECOND = 1000 * (Number(process.env.CORVANE_TEST_TIME_SCALE) || 1);
const REPORTS = JSON.parse(fs.readFileSync(path.join(HERE, 'network-reports.json'), 'utf8'));

const TYPES = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png'};

// What the app stand-in answers: the network test as a daemon would keep it.
const net = {report: {state: 'not-run', startedAt: '', finishedAt: '', codes: [], checks: [], providers: [], recommendation: ''},
  next: null, statusCalls: 0, refreshCalls: 0, runningRounds: 0};

function answer(method) {
  if (method === 'app.status') return {package: 'Corvane', version: '0.1.0-0001', user: 'admin', admin: true};
  if (method === 'network.status') {
    net.statusCalls += 1;
    // A run answers "running" twice, then its report.
    if (net.report.state === 'running' && ++net.runningRounds >= 2) net.report = net.next;
    return net.report;
  }
  if (method === 'network.refresh') {
    net.refreshCalls += 1;
    if (net.report.state !== 'running') {
      net.report = {...net.report, state: 'running', startedAt: '2027-01-04T15:00:00Z'};
      net.runningRounds = 0;
    }
    return net.report;
  }
  return null;
}

let server;
let base;
let browser;
let page;

before(async () => {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/webman/login.cgi') {
      res.writeHead(200, {'Content-Type': 'application/json'});
      res.end(JSON.stringify({success: true, SynoToken: 'token'}));
      return;
    }
    if (url.pathname === '/ui/app.cgi') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const {method} = JSON.parse(body);
        const data = answer(method);
        res.writeHead(200, {'Content-Type': 'application/json'});
        res.end(JSON.stringify(data === null
          ? {success: false, error: {code: 'provider_unavailable', message: 'connector or connection settings unavailable'}}
          : {success: true, data}));
      });
      return;
    }
    const file = path.join(UI, path.normalize(url.pathname.replace(/^\/ui\//, '/')));
    if (!file.startsWith(UI) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, {'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream'});
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}/ui/`;
  browser = await chromium.launch({executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu']});
  const context = await browser.newContext({viewport: {width: 1024, height: 768}});
  // The card polls at four times its pace.
  await context.addInitScript(() => { globalThis.corvaneTimeScale = 4; });
  page = await context.newPage();
  await page.goto(`${base}index.html`);
});

after(async () => {
  await browser?.close();
  server?.close();
});

const card = () => page.locator('#network');

test('an untested network: asked once, no polling, a button to test it', async () => {
  await card().getByText('This network has not been tested yet.').waitFor({timeout: 10 * SECOND});
  const button = card().getByRole('button', {name: 'Test this network'});
  assert.equal(await button.isEnabled(), true);
  await page.waitForTimeout(1500);
  assert.equal(net.statusCalls, 1, 'network.status is asked only while a run is in progress');
  await card().screenshot({path: path.join(ARTIFACTS, 'network-not-run.png')});
});

for (const [name, report] of Object.entries(REPORTS)) {
  test(`the card after a run: ${name}`, async () => {
    net.next = report;
    const before = {status: net.statusCalls, refresh: net.refreshCalls};
    await card().getByRole('button', {name: /^Test this network/}).click();
    // The run shows while it goes on, then its report.
    const running = card().getByText('Testing this network…');
    await running.waitFor({timeout: 10 * SECOND});
    assert.equal(await card().getByRole('button', {name: /^Test this network/}).isDisabled(), true);
    await running.waitFor({state: 'detached', timeout: 10 * SECOND});
    await card().getByText(report.recommendation).waitFor({timeout: 10 * SECOND});
    assert.equal(net.refreshCalls, before.refresh + 1);
    for (const v of report.providers) {
      const row = card().locator(`li[data-provider="${v.provider}"]`);
      assert.equal(await row.getAttribute('data-verdict'), v.verdict, `${name}: ${v.provider}`);
      assert.match(await row.innerText(), new RegExp(v.reason.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    }
    assert.match(await card().locator('#network-time').innerText(), /^Tested .+\.$/);
    const button = card().getByRole('button', {name: 'Test this network again'});
    assert.equal(await button.isEnabled(), true);
    await card().locator('details.checks summary').click();
    await card().screenshot({path: path.join(ARTIFACTS, `network-${name}.png`)});
    await card().locator('details.checks summary').click();
    // Done: the card asks nothing more.
    const asked = net.statusCalls;
    assert.ok(asked - before.status >= 2, 'it followed the run');
    await page.waitForTimeout(1000);
    assert.equal(net.statusCalls, asked);
  });
}
