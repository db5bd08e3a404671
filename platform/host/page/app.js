// The admin page: lists the customized rules and drives the rule API
// through POST /webapi/entry. Plain DOM code, no build step; every value
// from the host is put on the page as text, never as markup.
'use strict';

const API = 'QARN.Core.SyslogClient.CustRule';
const VERSION = 1;
const TOKEN_KEY = 'qarn-token';

// What an answer code means to the person at the page.
const CODE_TEXT = {
  100: 'The host hit a fault while running this request; its log has the details.',
  101: 'The host has no module that answers this request.',
  103: 'The host refused the request as malformed.',
  5001: 'The rule library could not carry this out. The rule may no longer exist.',
  5009: 'The port is out of range (1 to 65535) or already used by another rule on this protocol.',
  5011: 'The share folder is missing or cannot be written.',
  5013: 'The name is not usable: it must be 1 to 64 letters, digits, _ or -, and not taken by another rule.',
};
// Codes that belong to one field of the form.
const CODE_FIELD = { 5009: 'port', 5013: 'name' };
const CODE_FIELD_TEXT = {
  5009: 'out of range or already in use on this protocol',
  5013: 'not valid or already taken',
};
const REASON_TEXT = {
  required: 'required',
  type: 'wrong type',
  condition: 'must be tcp or udp',
};
const FIELD_LABEL = {
  name: 'Name', origin_name: 'Original name', format: 'Format',
  port: 'Port', protocol: 'Protocol', ssl: 'SSL',
};

const $ = (id) => document.getElementById(id);

class HttpError extends Error {}
class Cancelled extends Error {}

// ---------------------------------------------------------------------------
// Talking to the host.

async function post(method, params) {
  const headers = { 'Content-Type': 'application/json' };
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) headers.Authorization = 'Bearer ' + token;
  let response;
  try {
    response = await fetch('/webapi/entry', {
      method: 'POST',
      headers,
      body: JSON.stringify({ api: API, version: VERSION, method, params }),
      cache: 'no-store',
    });
  } catch (e) {
    throw new HttpError('The host cannot be reached.');
  }
  return response;
}

// One API call; answers {success, data} or {success: false, error}. A 401
// asks for the token and tries again.
async function call(method, params = {}) {
  let response = await post(method, params);
  while (response.status === 401) {
    await askToken(sessionStorage.getItem(TOKEN_KEY) !== null);
    response = await post(method, params);
  }
  if (response.status !== 200 && response.status !== 400) {
    let message = 'The host answered HTTP ' + response.status + '.';
    try {
      const body = await response.json();
      if (body && typeof body.message === 'string') message += ' ' + body.message;
    } catch (e) { /* no JSON body */ }
    throw new HttpError(message);
  }
  setConnection(true);
  return response.json();
}

function codeOf(answer) {
  return answer && answer.error ? answer.error.code : undefined;
}

function describe(answer) {
  const code = codeOf(answer);
  if (code === 120) {
    const data = answer.error.data || {};
    return (FIELD_LABEL[data.name] || data.name) + ': ' + (REASON_TEXT[data.reason] || data.reason);
  }
  return CODE_TEXT[code] || 'The request failed with code ' + code + '.';
}

// ---------------------------------------------------------------------------
// Status area and connection badge.

let statusTimer = null;

function showStatus(text, kind = 'info') {
  const status = $('status');
  status.textContent = text;
  status.className = 'status ' + kind;
  status.hidden = false;
  clearTimeout(statusTimer);
  if (kind === 'ok') statusTimer = setTimeout(() => { status.hidden = true; }, 5000);
}

function setConnection(ok) {
  const badge = $('connection');
  badge.textContent = ok ? 'Connected' : 'Not connected';
  badge.className = 'connection ' + (ok ? 'ok' : 'bad');
}

function reportFailure(error) {
  if (error instanceof Cancelled) {
    showStatus('A token is needed to use this host.', 'error');
    return;
  }
  if (error instanceof HttpError) setConnection(false);
  showStatus(error.message || String(error), 'error');
}

// ---------------------------------------------------------------------------
// The table.

let rules = [];

async function refresh(focusAfter) {
  let answer;
  try {
    answer = await call('list');
  } catch (e) {
    reportFailure(e);
    return;
  }
  if (!answer.success) {
    showStatus('The rules cannot be listed. ' + describe(answer), 'error');
    return;
  }
  rules = answer.data.items;
  render(answer.data.total);
  if (focusAfter) focusAfter();
}

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function button(text, className, label, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (className) b.className = className;
  if (label) b.setAttribute('aria-label', label);
  b.addEventListener('click', onClick);
  return b;
}

function render(total) {
  const body = $('rule-rows');
  body.replaceChildren();
  if (rules.length === 0) {
    const row = document.createElement('tr');
    row.className = 'empty';
    cell(row, 'No rules yet. Create one with “New rule”.').colSpan = 7;
    body.appendChild(row);
  }
  for (const rule of rules) {
    const row = document.createElement('tr');
    row.dataset.name = rule.name;
    cell(row, rule.name, 'name');
    const format = cell(row, rule.format === '' ? '(empty)' : rule.format, 'format');
    if (rule.format === '') format.classList.add('muted');
    cell(row, rule.protocol, 'mono');
    cell(row, String(rule.port), 'num mono');
    cell(row, rule.ssl ? 'Yes' : 'No', rule.ssl ? 'tag on' : 'tag');

    const toggleCell = cell(row, '');
    const toggle = button('', 'switch', 'Enabled: ' + rule.name, () => toggleRule(rule, toggle));
    toggle.setAttribute('role', 'switch');
    toggle.setAttribute('aria-checked', String(rule.enable));
    toggle.dataset.name = rule.name;
    toggleCell.appendChild(toggle);

    const actions = cell(row, '', 'actions');
    actions.appendChild(button('Edit', 'small', 'Edit ' + rule.name,
                               (e) => openRuleDialog(rule, e.currentTarget)));
    actions.appendChild(button('Delete', 'small danger-text', 'Delete ' + rule.name,
                               (e) => confirmDelete(rule, e.currentTarget)));
    body.appendChild(row);
  }
  let count = rules.length === 1 ? '1 rule' : rules.length + ' rules';
  if (total > rules.length) count += ' (' + (total - rules.length) + ' could not be read)';
  $('count').textContent = count;
}

function focusSwitch(name) {
  for (const s of document.querySelectorAll('button.switch')) {
    if (s.dataset.name === name) { s.focus(); return; }
  }
}

async function toggleRule(rule, toggle) {
  const method = rule.enable ? 'disable' : 'enable';
  toggle.disabled = true;
  try {
    const answer = await call(method, { name: rule.name });
    if (answer.success) {
      showStatus('Rule “' + rule.name + '” ' + (method === 'enable' ? 'enabled.' : 'disabled.'), 'ok');
    } else {
      showStatus('Rule “' + rule.name + '” could not be ' + method + 'd. ' + describe(answer), 'error');
    }
  } catch (e) {
    reportFailure(e);
  }
  await refresh(() => focusSwitch(rule.name));
}

// ---------------------------------------------------------------------------
// The create / edit dialog.

const FIELDS = ['name', 'format', 'protocol', 'port', 'ssl'];
let editing = null;  // the rule being edited, or null when creating
let returnFocus = null;

function clearErrors() {
  for (const f of FIELDS) {
    const e = $('f-' + f + '-error');
    e.hidden = true;
    e.textContent = '';
    const input = $('f-' + f);
    input.removeAttribute('aria-invalid');
  }
  $('form-error').hidden = true;
}

function fieldError(field, text) {
  const e = $('f-' + field + '-error');
  e.textContent = text;
  e.hidden = false;
  const input = $('f-' + field);
  input.setAttribute('aria-invalid', 'true');
  input.focus();
}

function formError(text) {
  const e = $('form-error');
  e.textContent = text;
  e.hidden = false;
}

function openRuleDialog(rule, opener) {
  editing = rule;
  returnFocus = opener;
  clearErrors();
  $('rule-dialog-title').textContent = rule ? 'Edit rule “' + rule.name + '”' : 'New rule';
  $('rule-save').textContent = rule ? 'Save' : 'Create';
  $('f-name').value = rule ? rule.name : '';
  $('f-format').value = rule ? rule.format : '';
  $('f-protocol').value = rule ? rule.protocol : 'udp';
  $('f-port').value = rule ? String(rule.port) : '';
  $('f-ssl').checked = rule ? rule.ssl : false;
  $('f-enable').checked = false;
  $('f-enable-wrap').hidden = Boolean(rule);
  $('rule-dialog').showModal();
  $('f-name').focus();
}

// The port as typed: a number when the text is an integer, else the text
// itself, so that the API reports the field as it stands.
function portValue(text) {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  return /^[+-]?\d+$/.test(trimmed) ? Number(trimmed) : text;
}

async function saveRule(event) {
  event.preventDefault();
  clearErrors();
  const params = {
    name: $('f-name').value,
    format: $('f-format').value,
    port: portValue($('f-port').value),
    protocol: $('f-protocol').value,
    ssl: $('f-ssl').checked,
  };
  let method = 'create';
  if (editing) {
    method = 'set';
    params.origin_name = editing.name;
  } else {
    params.enable = $('f-enable').checked;
  }
  const save = $('rule-save');
  save.disabled = true;
  let answer;
  try {
    answer = await call(method, params);
  } catch (e) {
    formError(e instanceof Cancelled ? 'A token is needed to use this host.' : e.message);
    return;
  } finally {
    save.disabled = false;
  }
  if (!answer.success) {
    showAnswerInForm(answer);
    return;
  }
  const name = params.name;
  const verb = editing ? (editing.name !== name ? 'renamed to “' + name + '” and saved' : 'saved') : 'created';
  closeRuleDialog(false);
  showStatus('Rule “' + name + '” ' + verb + '.', 'ok');
  await refresh(() => focusSwitch(name));
}

function showAnswerInForm(answer) {
  const code = codeOf(answer);
  if (code === 120) {
    const data = answer.error.data || {};
    const text = REASON_TEXT[data.reason] || data.reason;
    if (FIELDS.includes(data.name)) {
      fieldError(data.name, text);
      formError('Please correct the marked field.');
    } else {
      formError(describe(answer));
    }
    return;
  }
  formError(describe(answer));
  if (CODE_FIELD[code]) fieldError(CODE_FIELD[code], CODE_FIELD_TEXT[code]);
}

function closeRuleDialog(restoreFocus = true) {
  $('rule-dialog').close();
  if (restoreFocus && returnFocus && returnFocus.isConnected) returnFocus.focus();
  editing = null;
}

// ---------------------------------------------------------------------------
// Delete, with confirmation.

let deleting = null;

function confirmDelete(rule, opener) {
  deleting = rule;
  returnFocus = opener;
  $('delete-dialog-text').textContent =
    'The rule “' + rule.name + '” will be removed. This cannot be undone.';
  $('delete-dialog').showModal();
  $('delete-cancel').focus();
}

async function doDelete(event) {
  event.preventDefault();
  const rule = deleting;
  $('delete-dialog').close();
  deleting = null;
  try {
    const answer = await call('delete', { name: rule.name });
    if (answer.success) {
      showStatus('Rule “' + rule.name + '” deleted.', 'ok');
    } else {
      showStatus('Rule “' + rule.name + '” could not be deleted. ' + describe(answer), 'error');
    }
  } catch (e) {
    reportFailure(e);
  }
  await refresh(() => $('new-rule').focus());
}

// ---------------------------------------------------------------------------
// The token dialog: shown when the host answers 401.

let tokenWaiters = null;

function askToken(wasWrong) {
  if (tokenWaiters) return new Promise((resolve, reject) => tokenWaiters.push({ resolve, reject }));
  tokenWaiters = [];
  const dialog = $('token-dialog');
  $('token-error').textContent = wasWrong ? 'That token was not accepted.' : '';
  $('token-error').hidden = !wasWrong;
  $('f-token').value = '';
  if (!dialog.open) dialog.showModal();
  $('f-token').focus();
  return new Promise((resolve, reject) => tokenWaiters.push({ resolve, reject }));
}

function finishToken(ok) {
  const waiters = tokenWaiters || [];
  tokenWaiters = null;
  $('token-dialog').close();
  for (const w of waiters) {
    if (ok) w.resolve(); else w.reject(new Cancelled('token needed'));
  }
}

// ---------------------------------------------------------------------------

function start() {
  $('new-rule').addEventListener('click', (e) => openRuleDialog(null, e.currentTarget));
  $('refresh').addEventListener('click', () => refresh());
  $('rule-form').addEventListener('submit', saveRule);
  $('rule-cancel').addEventListener('click', () => closeRuleDialog());
  // Escape closes a dialog natively; give focus back to what opened it.
  $('rule-dialog').addEventListener('cancel', (e) => { e.preventDefault(); closeRuleDialog(); });
  $('delete-dialog').querySelector('form').addEventListener('submit', doDelete);
  $('delete-cancel').addEventListener('click', () => $('delete-dialog').close());
  $('delete-dialog').addEventListener('close', () => {
    if (deleting && returnFocus && returnFocus.isConnected) returnFocus.focus();
    deleting = null;
  });
  $('token-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const token = $('f-token').value.trim();
    if (token === '') return;
    sessionStorage.setItem(TOKEN_KEY, token);
    finishToken(true);
  });
  $('token-cancel').addEventListener('click', () => finishToken(false));
  $('token-dialog').addEventListener('cancel', (e) => { e.preventDefault(); finishToken(false); });
  refresh();
}

document.addEventListener('DOMContentLoaded', start);
