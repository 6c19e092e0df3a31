// Every code the daemon and the app can send the page has words on it (page/words.js). The
// codes are collected from the sources themselves, so a new code without words fails here.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {hasWords, codeWords, errorWords} from '../page/words.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');

// Snake-case texts in the sources that are not codes for the page: keys of other programs'
// formats, a system call's name, and the binary service's own answers to the app on the control
// socket, which the app turns into codes of its own ("binary_busy", ...).
const NOT_CODES = new Set([
  'browser_download_url', 'tag_name', 'http_port', 'https_port', 'memfd_create', 'uninstall_args',
  'not_checked', 'busy', 'no_previous', 'release_too_old',
]);

function sources(dir) {
  const found = [];
  for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      // Fuzz targets, test helpers and the supervisor (which writes only its log) send nothing to the page.
      if (!['fuzz', 'testing', 'velmora'].includes(entry.name)) found.push(...sources(full));
    } else if (/\.(cc|h)$/.test(entry.name) && !/_test\.(cc|h)$/.test(entry.name)) {
      found.push(full);
    }
  }
  return found;
}

// The codes of one source: every snake-case text, and any one-word text in a place that makes
// a code (a coded error, a status's code or reason).
function codesIn(text) {
  const codes = new Set();
  for (const m of text.matchAll(/"([a-z][a-z0-9]*(?:_[a-z0-9]+)+)"/g)) codes.add(m[1]);
  for (const m of text.matchAll(/\b(?:Coded|MakeError|E|netbirdError|MakeSourceError)\(\s*"([a-z][a-z0-9_]*)"/g)) codes.add(m[1]);
  for (const m of text.matchAll(/\b(?:Code|Reason|code)\s*=\s*"([a-z][a-z0-9_]*)"/g)) codes.add(m[1]);
  return codes;
}

function allCodes() {
  const codes = new Map();  // code -> a file that has it
  const files = [...sources(path.join(root, 'src'))];
  for (const file of files) {
    for (const code of codesIn(fs.readFileSync(file, 'utf8'))) {
      if (!NOT_CODES.has(code) && !codes.has(code)) codes.set(code, path.relative(root, file));
    }
  }
  // The page's own codes for failed calls.
  const api = fs.readFileSync(path.join(root, 'package/ui/page/api.js'), 'utf8');
  for (const m of api.matchAll(/MethodError\('([a-z_]+)'/g)) codes.set(m[1], 'package/ui/page/api.js');
  return codes;
}

test('the sources yield the codes this test knows to look for', () => {
  const codes = allCodes();
  // A sample of each way a code is made, so a broken collection cannot pass by finding nothing.
  for (const code of ['no_global_address', 'address_changed', 'ports_required', 'cancelled', 'internal',
    'setup_key_rejected', 'binary_busy', 'network', 'netbird_management_policy']) {
    assert.ok(codes.has(code), code);
  }
  assert.ok(codes.size > 80, String(codes.size));
});

test('every code has words, and the words never show the code', () => {
  const missing = [...allCodes()].filter(([code]) => !hasWords(code)).map(([code, file]) => `${code} (${file})`);
  assert.deepEqual(missing, []);
  for (const [code] of allCodes()) {
    const words = codeWords(code, 'some message from the NAS');
    assert.ok(!/[a-z0-9]_[a-z0-9]/.test(words), `${code}: ${words}`);
    assert.ok(!words.includes('some message'), `${code} repeats the message: ${words}`);
  }
});

test('refusals name the field, once', () => {
  const cases = [
    [{code: 'bad_request', message: 'token too long'}, 'netbird', /^The setup key is too long/],
    [{code: 'bad_request', message: 'token too long'}, 'cloudflare', /^The tunnel token is too long/],
    [{code: 'bad_request', message: 'provider unavailable'}, 'netbird', /management server address/i],
    [{code: 'bad_request', message: 'invalid Headscale login server'}, 'tailscale', /Headscale server address/],
    [{code: 'cloudflare_invalid_subdomain', message: 'the name must be one label such as nas'}, 'cloudflare',
      /^Name under your domain: .*one label/],
    [{code: 'setup_key_rejected', message: 'NetBird: setup_key_rejected'}, 'netbird', /^Setup key: .*refused/],
    [{code: 'bad_request', message: 'invalid params: x'}, null, /reload/i],
    [{code: 'something_new', message: 'a text'}, null, /^A text\.$/],
    [{code: 'something_new', message: ''}, null, /^Something went wrong/],
  ];
  for (const [error, provider, want] of cases) {
    const words = errorWords(error, provider);
    assert.match(words, want, JSON.stringify(error));
    assert.ok(!/[a-z]+_[a-z]+/.test(words), `a code shows: ${words}`);
    // No sentence said twice.
    const sentences = words.toLowerCase().split(/[.(]\s*/).map((s) => s.trim()).filter(Boolean);
    assert.equal(new Set(sentences).size, sentences.length, words);
  }
});
