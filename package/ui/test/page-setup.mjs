// The whole local setup of the page (scripts/page-dev) and Debian's Chromium on it, driven by
// Playwright, with the page's timers scaled: shared by the browser test (page.test.mjs) and the
// benchmark of the page's calls (bench/page-calls.mjs). Each call of the page's methods is
// recorded as it leaves the browser. Single-threaded like the rest of node; one setup per
// process (its port is free when picked).
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import {chromium} from 'playwright-core';

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function waitUntil(what, check, limitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// The "key=value" lines of page-dev's DIR/ready.
export function readReady(file) {
  const fields = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) fields[line.slice(0, at)] = line.slice(at + 1);
  }
  return fields;
}

// A loopback port nobody listens on at the moment of asking.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts page-dev (`pageDev`, on the build `build`) with its directory at DIR/setup and its
// output in DIR/page-dev.log; waits up to `limitMs` for it to be ready. Answers {setup, ready,
// stop}: page-dev's process, the fields of its DIR/ready, and a function that stops it and
// answers its exit code (or 'still running' after `stopLimitMs`). Exits the process with 77
// (skipped) where page-dev cannot make its namespace; throws when it ends otherwise.
export async function startSetup({build, pageDev, dir, limitMs, stopLimitMs}) {
  const logFile = path.join(dir, 'page-dev.log');
  const log = fs.openSync(logFile, 'w');
  const setup = spawn('/bin/bash', [pageDev, '--port', String(await freePort()), '--dir', path.join(dir, 'setup'), build],
    {stdio: ['ignore', log, log], detached: true});
  fs.closeSync(log);
  const ended = new Promise((resolve) => setup.on('exit', (code) => resolve(code)));
  const readyFile = path.join(dir, 'setup', 'ready');
  const first = await Promise.race([
    waitUntil('the local setup', () => fs.existsSync(readyFile), limitMs).then(() => 'ready'),
    ended,
  ]);
  if (first === 77) {
    console.log('skipped: page-dev cannot make its namespace here');
    process.exit(77);
  }
  if (first !== 'ready') throw new Error(`page-dev ended with ${first}:\n${fs.readFileSync(logFile, 'utf8')}`);
  const stop = async () => {
    if (setup.exitCode !== null) return setup.exitCode;
    process.kill(-setup.pid, 'SIGTERM');
    return Promise.race([ended, sleep(stopLimitMs).then(() => 'still running')]);
  };
  return {setup, ready: readReady(readyFile), stop};
}

// Chromium on the page of `ready` (page-dev's fields), signed in with its session cookie, the
// page's timers running at `timeScale` of their pace (window.corvaneTimeScale, set before the page
// loads). Nothing is loaded yet: the caller adds its own init scripts and goes to ready.url.
// Answers {browser, context, calls}; `calls` gets every method call the page makes as it is sent,
// {method, params, at} (`at`: Date.now() then). A call the page holds open ("connection.status"
// with its "watchMs") is one request, recorded once when it leaves.
export async function openBrowser({ready, timeScale, executablePath}) {
  const browser = await chromium.launch({executablePath, args: ['--no-sandbox', '--disable-gpu', '--disable-quic',
    '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync']});
  const context = await browser.newContext({viewport: {width: 1280, height: 800}});
  const origin = new URL(ready.url).origin;
  const [name, value] = ready.cookie.split('=');
  await context.addCookies([{name, value, url: origin, httpOnly: true, sameSite: 'Strict'}]);
  await context.addInitScript((scale) => { window.corvaneTimeScale = scale; }, timeScale);
  const calls = [];
  context.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/app.cgi')) calls.push({...JSON.parse(r.postData() || '{}'), at: Date.now()});
  });
  return {browser, context, calls};
}
