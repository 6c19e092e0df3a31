// Calls of the package's methods: the DSM session's token from DSM, then one JSON POST per call
// to the package's CGI on the same origin.

const APP = new URL('app.cgi', document.baseURI).pathname;
const LOGIN = '/webman/login.cgi';
const LIMIT_MS = 70000;  // the app's own limit is 60 s

// A refused or failed call: `code` is the method's error code (or one of the page's own:
// "network", "session_required", "bad_answer").
export class MethodError extends Error {
  constructor(code, message) {
    super(message || code);
    this.code = code;
  }
}

let token = null;  // a promise of the token, shared by the calls that wait for it

async function fetchJSON(url, init, signal) {
  let response;
  try {
    const limit = AbortSignal.timeout(LIMIT_MS);
    response = await fetch(url, {credentials: 'same-origin', cache: 'no-store', redirect: 'error',
      signal: signal ? AbortSignal.any([limit, signal]) : limit, ...init});
  } catch (e) {
    if (signal?.aborted) throw new MethodError('aborted', 'the page no longer waits for this answer');
    throw new MethodError('network', e && e.name === 'TimeoutError'
      ? 'the NAS did not answer in time' : 'the NAS could not be reached');
  }
  if (!response.ok) throw new MethodError('network', `the NAS answered HTTP ${response.status}`);
  try {
    return await response.json();
  } catch {
    throw new MethodError('bad_answer', 'the NAS gave an answer this page cannot read');
  }
}

// The session's token, asked of DSM once and again after DSM refused it.
function sessionToken() {
  if (token === null) {
    token = fetchJSON(LOGIN, {method: 'GET'}).then((answer) => {
      if (!answer || answer.success !== true || typeof answer.SynoToken !== 'string') {
        throw new MethodError('session_required', 'sign in to DSM again');
      }
      return answer.SynoToken;
    });
    // A failure is not kept: the next call asks again.
    token.catch(() => { token = null; });
  }
  return token;
}

// Calls `method` with `params` (left out when undefined) and answers its data, or throws a
// MethodError ("aborted" once `signal` ends it). A refused session is asked for a fresh token once.
export async function call(method, params, signal) {
  const body = JSON.stringify(params === undefined ? {method} : {method, params});
  for (let attempt = 0; ; attempt += 1) {
    const answer = await fetchJSON(APP, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-SYNO-TOKEN': await sessionToken()},
      body,
    }, signal);
    if (answer && answer.success === true) return answer.data;
    const error = (answer && typeof answer.error === 'object' && answer.error) || {};
    const code = typeof error.code === 'string' ? error.code : 'bad_answer';
    if (code === 'session_required' && attempt === 0) {
      token = null;
      continue;
    }
    throw new MethodError(code, typeof error.message === 'string' ? error.message : '');
  }
}
