// Requests to kelt-cli serve's JSON API. Writes carry the token (when one is set) as a bearer
// token; reads carry it once the server has answered a read with 401.

const TOKEN_KEY = 'kelt.token';
let readsNeedToken = false;
const tokenListeners = new Set();

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export function token() {
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    return '';
  }
}

export function setToken(value) {
  try {
    if (value) sessionStorage.setItem(TOKEN_KEY, value);
    else sessionStorage.removeItem(TOKEN_KEY);
  } catch {
    // Storage refused (private mode): the token lasts as long as nothing asks again.
  }
  for (const listener of tokenListeners) listener(value);
}

export function onTokenChange(listener) {
  tokenListeners.add(listener);
}

export function authHeader() {
  const t = token();
  return t ? { Authorization: `Bearer ${t}` } : {};
}

async function errorOf(response) {
  let text = `${response.status} ${response.statusText}`.trim();
  try {
    const body = await response.json();
    if (body && typeof body.error === 'string' && body.error) text = body.error;
  } catch {
    // Not JSON: the status line says it.
  }
  if (response.status === 401) {
    text = token() ? `The token was refused: ${text}` : `A token is needed: ${text}`;
    window.dispatchEvent(new Event('kelt-token-needed'));  // the page shows where it goes
  }
  return new ApiError(response.status, text);
}

async function send(path, init, withToken) {
  const headers = { Accept: 'application/json', ...(init.headers ?? {}) };
  if (withToken) Object.assign(headers, authHeader());
  try {
    return await fetch(path, { ...init, headers });
  } catch (err) {
    throw new ApiError(0, `The server cannot be reached (${err.message})`);
  }
}

// GET path; the parsed JSON body. Throws ApiError.
export async function getJson(path) {
  let response = await send(path, { method: 'GET' }, readsNeedToken);
  if (response.status === 401 && !readsNeedToken) {
    readsNeedToken = true;
    if (token()) response = await send(path, { method: 'GET' }, true);
  }
  if (!response.ok) throw await errorOf(response);
  return response.json();
}

// POST body (an object as JSON, or bytes as they are) to path; the parsed JSON answer.
export async function post(path, body) {
  const init = { method: 'POST', headers: {} };
  if (body instanceof Blob || body instanceof ArrayBuffer) {
    init.headers['Content-Type'] = 'application/octet-stream';
    init.body = body;
  } else {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await send(path, init, true);
  if (!response.ok) throw await errorOf(response);
  return response.json();
}
