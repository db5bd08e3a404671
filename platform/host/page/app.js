// The admin page: lists the customized rules with what their engines are
// doing, and drives the rule API and the runtime-view API through
// POST /webapi/entry. Plain DOM code, no build step; every value from the
// host is put on the page as text, never as markup.
'use strict';

const API = 'QARN.Core.SyslogClient.CustRule';
const RUNTIME_API = 'QARN.Core.SyslogClient.CustRuleRuntime';
const VERSION = 1;
const TOKEN_KEY = 'qarn-token';
const POLL_MS = 2000;          // background refresh while the tab is visible
const REQUEST_TIMEOUT_MS = 5000;
const MESSAGE_LIMIT = 200;     // lines shown in the messages view
const PREVIEW_DELAY_MS = 150;  // the format preview waits this long after the last key

// ---------------------------------------------------------------------------
// Every string the page shows, in one table. `{key}` is filled by t(); an
// entry with `one`/`other` is chosen by the plural rules of the page's
// language.

const LANG = document.documentElement.lang || 'en';
const numbers = new Intl.NumberFormat(LANG);
const plurals = new Intl.PluralRules(LANG);
const relative = new Intl.RelativeTimeFormat(LANG, { numeric: 'always', style: 'narrow' });
const dates = new Intl.DateTimeFormat(LANG, { dateStyle: 'medium', timeStyle: 'medium' });

const STRINGS = {
  connecting: 'Connecting…',
  connected: 'Connected',
  disconnected: 'Not connected',
  unreachable: 'The host cannot be reached.',
  timedOut: 'The host did not answer in time.',
  httpStatus: 'The host answered HTTP {status}.',
  tokenNeeded: 'A token is needed to use this host.',
  tokenWrong: 'That token was not accepted.',

  code100: 'The host hit a fault while running this request; its log has the details.',
  code101: 'The host has no module that answers this request.',
  code103: 'The host refused the request as malformed.',
  code5001: 'The rule library could not carry this out. The rule may no longer exist.',
  code5009: 'The port is out of range or already in use on this protocol, by another rule or another program.',
  code5011: 'The share folder is missing or cannot be written.',
  code5013: 'The name is not usable: it is taken by another rule, or not allowed.',
  codeOther: 'The request failed with code {code}.',
  field5009: 'port {port}/{protocol} is in use (by another rule or another program) or out of range',
  field5013: 'the name “{name}” is taken or not allowed',

  fieldName: 'Name', fieldOrigin: 'Original name', fieldFormat: 'Format',
  fieldPort: 'Port', fieldProtocol: 'Protocol', fieldSsl: 'SSL', fieldLimit: 'Limit',
  reasonRequired: 'required',
  reasonType: 'of the wrong kind',
  reasonCondition: 'not one of the allowed values',
  paramProblem: '{field}: {reason}',

  nameHint: '{min} to {max} of {characters}',
  nameRule: 'a name is {min} to {max} of {characters}',
  nameTooLong: { one: 'a name is {min} to {max} of {characters} (this one has {n} character)',
                 other: 'a name is {min} to {max} of {characters} (this one has {n} characters)' },
  nameTaken: 'the name “{name}” is taken by another rule',
  portRule: 'a whole number from {min} to {max}',
  portNumber: 'a whole number',
  portTaken: 'port {port}/{protocol} is used by rule “{name}”',
  protocolRule: '{protocols}',
  noDescription: 'The host did not say what a rule may hold: {why} The form still works; the host checks it when you save.',
  rulesUnknown: 'The host did not say what a rule may hold, so the names and limits are not checked here and the placeholders are not listed: the host checks the form when you save.',
  previewFailed: 'No preview: {why}',
  formatTooLong: 'a format is at most {max} bytes; this one has {n}',
  formatKept: 'This format holds characters this field cannot show exactly (a carriage return). It is kept as stored and cannot be changed here.',
  sslOverUdp: 'SSL needs tcp: over udp this rule cannot start.',
  fixFields: { one: 'Please correct the marked field.', other: 'Please correct the {n} marked fields.' },

  newRule: 'New rule',
  editRule: 'Edit rule “{name}”',
  create: 'Create',
  save: 'Save',
  created: 'Rule “{name}” created.',
  saved: 'Rule “{name}” saved.',
  renamed: 'Rule “{old}” renamed to “{name}” and saved.',
  enabled: 'Rule “{name}” enabled.',
  disabled: 'Rule “{name}” disabled.',
  notEnabled: 'Rule “{name}” could not be enabled. {why}',
  notDisabled: 'Rule “{name}” could not be disabled. {why}',
  deleted: 'Rule “{name}” deleted.',
  notDeleted: 'Rule “{name}” could not be deleted. {why}',
  rowEnabled: 'Enabled.', rowDisabled: 'Disabled.',
  rowFailed: 'Failed: {why}',
  cannotList: 'The rules cannot be listed. {why}',

  deleteTitle: 'Delete rule?',
  deleteText: 'The rule “{name}” will be removed. This cannot be undone.',
  deleteButton: 'Delete',
  bulkTitle: { enable: 'Enable rules?', disable: 'Disable rules?', delete: 'Delete rules?' },
  bulkText: {
    enable: { one: '{n} rule will be started: {names}.', other: '{n} rules will be started: {names}.' },
    disable: { one: '{n} rule will be stopped: {names}.', other: '{n} rules will be stopped: {names}.' },
    delete: { one: '{n} rule will be removed: {names}. This cannot be undone.',
              other: '{n} rules will be removed: {names}. This cannot be undone.' },
  },
  bulkButton: { enable: 'Enable', disable: 'Disable', delete: 'Delete' },
  bulkDone: {
    enable: { one: '{n} rule enabled.', other: '{n} rules enabled.' },
    disable: { one: '{n} rule disabled.', other: '{n} rules disabled.' },
    delete: { one: '{n} rule deleted.', other: '{n} rules deleted.' },
  },
  bulkPartly: '{done} of {n} done; {failed} failed (see the marked rows).',
  moreNames: '{names} and {n} more',
  selected: { one: '{n} selected', other: '{n} selected' },

  ruleCount: { one: '{n} rule', other: '{n} rules' },
  ruleCountShown: 'Showing {shown} of {total}',
  unreadable: '({n} could not be read)',
  noRules: 'No rules yet. Create one with “New rule”.',
  noMatch: 'No rule matches the search and filters.',
  emptyFormat: '(empty)',
  transport: '{port}/{protocol}',
  ssl: 'SSL',
  stateRunning: 'Running', stateStopped: 'Stopped', stateFailed: 'Failed',
  stateUnknown: 'Unknown',
  stateSince: '{state} since {when}',
  never: 'never',
  switchLabel: 'Enabled: {name}',
  selectLabel: 'Select {name}',
  messagesButton: 'Messages',
  messagesLabel: 'Messages of {name}',
  editButton: 'Edit', editLabel: 'Edit {name}',
  deleteLabel: 'Delete {name}',
  messagesTitle: 'Messages of “{name}”',
  messagesNone: 'Nothing received yet.',
  messagesCount: { one: 'The newest line, oldest first.', other: 'The newest {n} lines, oldest first.' },
  messagesLimit: 'The newest {n} lines, oldest first (older lines are in the share folder).',
  received: 'received',
  notWritten: { one: '({n} not written)', other: '({n} not written)' },
  lastReceived: 'last received',
};

// The string `key` (a path such as 'bulkText.enable'), with its {fields}
// filled; numbers are written with Intl, and `n` picks the plural form.
function t(key, vars = {}) {
  let entry = key.split('.').reduce((o, k) => (o ? o[k] : undefined), STRINGS);
  if (entry && typeof entry === 'object') {
    entry = entry[plurals.select(vars.n ?? 0)] ?? entry.other;
  }
  if (typeof entry !== 'string') return key;
  return entry.replace(/\{(\w+)\}/g, (whole, name) => {
    const value = vars[name];
    if (value === undefined) return whole;
    return typeof value === 'number' ? numbers.format(value) : String(value);
  });
}

const $ = (id) => document.getElementById(id);

class HttpError extends Error {}
class Cancelled extends Error {}

// ---------------------------------------------------------------------------
// Talking to the host.

async function post(api, method, params) {
  const headers = { 'Content-Type': 'application/json' };
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) headers.Authorization = 'Bearer ' + token;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    return await fetch('/webapi/entry', {
      method: 'POST',
      headers,
      body: JSON.stringify({ api, version: VERSION, method, params }),
      cache: 'no-store',
      signal: abort.signal,
    });
  } catch (e) {
    throw new HttpError(t(abort.signal.aborted ? 'timedOut' : 'unreachable'));
  } finally {
    clearTimeout(timer);
  }
}

// One API call; answers {success, data} or {success: false, error}. A 401
// asks for the token and tries again. Any answer at all proves the host is
// there; a failure to reach it turns the badge.
async function callApi(api, method, params = {}) {
  let response;
  try {
    response = await post(api, method, params);
    while (response.status === 401) {
      await askToken(sessionStorage.getItem(TOKEN_KEY) !== null);
      response = await post(api, method, params);
    }
  } catch (e) {
    if (e instanceof HttpError) setConnection(false);
    throw e;
  }
  setConnection(true);
  if (response.status !== 200 && response.status !== 400) {
    let message = t('httpStatus', { status: String(response.status) });
    try {
      const body = await response.json();
      if (body && typeof body.message === 'string') message += ' ' + body.message;
    } catch (e) { /* no JSON body */ }
    throw new Error(message);
  }
  return response.json();
}

const call = (method, params) => callApi(API, method, params);

function codeOf(answer) {
  return answer && answer.error ? answer.error.code : undefined;
}

const FIELD_KEY = {
  name: 'fieldName', origin_name: 'fieldOrigin', format: 'fieldFormat', port: 'fieldPort',
  protocol: 'fieldProtocol', ssl: 'fieldSsl', limit: 'fieldLimit',
};
const REASON_KEY = { required: 'reasonRequired', type: 'reasonType', condition: 'reasonCondition' };

function describe(answer) {
  const code = codeOf(answer);
  if (code === 120) {
    const data = answer.error.data || {};
    return t('paramProblem', {
      field: FIELD_KEY[data.name] ? t(FIELD_KEY[data.name]) : String(data.name),
      reason: REASON_KEY[data.reason] ? t(REASON_KEY[data.reason]) : String(data.reason),
    });
  }
  const key = 'code' + code;
  return key in STRINGS ? t(key) : t('codeOther', { code: String(code) });
}

// ---------------------------------------------------------------------------
// Status area and connection badge. An error about reaching the host goes
// away as soon as the host answers again.

let statusTimer = null;
let statusIsConnection = false;

function showStatus(text, kind = 'info', aboutConnection = false) {
  const status = $('status');
  status.textContent = text;
  status.className = 'status ' + kind;
  status.hidden = false;
  statusIsConnection = aboutConnection;
  clearTimeout(statusTimer);
  if (kind === 'ok') statusTimer = setTimeout(() => { status.hidden = true; }, 5000);
}

let connected = null;

function setConnection(ok) {
  if (ok && statusIsConnection) {
    $('status').hidden = true;
    statusIsConnection = false;
  }
  if (connected === ok) return;
  connected = ok;
  const badge = $('connection');
  badge.textContent = t(ok ? 'connected' : 'disconnected');
  badge.className = 'connection ' + (ok ? 'ok' : 'bad');
}

function reportFailure(error) {
  if (error instanceof Cancelled) {
    showStatus(t('tokenNeeded'), 'error');
    return;
  }
  showStatus(error.message || String(error), 'error', error instanceof HttpError);
}

// ---------------------------------------------------------------------------
// The rules, their runtime state, and what the table shows of them.

let rules = [];          // as listed, in the store's order
let total = 0;
let runtime = new Map(); // name -> status item; empty when the view is unavailable
const selected = new Set();
const notes = new Map(); // name -> {text, kind}: the last result about that row
const sort = { key: null, descending: false };
let shownNames = [];     // the names in the table, in its order
let rowParts = new Map(); // name -> the row's live cells

function stateOf(rule) {
  const item = runtime.get(rule.name);
  return item ? item.state : '';
}

function receivedOf(rule) {
  const item = runtime.get(rule.name);
  return item ? item.received : -1;
}

function lastOf(rule) {
  const item = runtime.get(rule.name);
  return item && item.last_received ? Date.parse(item.last_received) : 0;
}

const SORT_VALUE = {
  name: (r) => r.name,
  state: stateOf,
  format: (r) => r.format,
  port: (r) => r.port,
  received: receivedOf,
  last: lastOf,
  enable: (r) => (r.enable ? 1 : 0),
};

function filters() {
  return {
    text: $('search').value.trim().toLowerCase(),
    port: $('filter-port').value.trim(),
    protocol: $('filter-protocol').value,
    enabled: $('filter-enabled').value,
    state: $('filter-state').value,
  };
}

function matches(rule, f) {
  if (f.text && !rule.name.toLowerCase().includes(f.text) &&
      !rule.format.toLowerCase().includes(f.text)) return false;
  if (f.port && String(rule.port) !== f.port) return false;
  if (f.protocol && rule.protocol !== f.protocol) return false;
  if (f.enabled && rule.enable !== (f.enabled === 'yes')) return false;
  if (f.state && stateOf(rule) !== f.state) return false;
  return true;
}

const collator = new Intl.Collator(LANG, { numeric: true, sensitivity: 'base' });

function visibleRules() {
  const f = filters();
  const shown = rules.filter((r) => matches(r, f));
  if (sort.key) {
    const value = SORT_VALUE[sort.key];
    const sign = sort.descending ? -1 : 1;
    shown.sort((a, b) => {
      const x = value(a);
      const y = value(b);
      const order = typeof x === 'string' ? collator.compare(x, y) : x - y;
      return sign * order || collator.compare(a.name, b.name);
    });
  }
  return shown;
}

// Seconds ago in the page's language: "12s ago", "3m ago".
function ago(when) {
  const seconds = Math.max(0, Math.round((Date.now() - when) / 1000));
  if (seconds < 60) return relative.format(-seconds, 'second');
  if (seconds < 3600) return relative.format(-Math.floor(seconds / 60), 'minute');
  if (seconds < 86400) return relative.format(-Math.floor(seconds / 3600), 'hour');
  return relative.format(-Math.floor(seconds / 86400), 'day');
}

function stateText(item) {
  if (!item) return t('stateUnknown');
  const words = { running: 'stateRunning', stopped: 'stateStopped', failed: 'stateFailed' };
  return words[item.state] ? t(words[item.state]) : item.state;
}

// Fills the cells that the background refresh changes.
function fillRuntime(parts, rule) {
  const item = runtime.get(rule.name);
  parts.row.dataset.state = item ? item.state : 'unknown';
  parts.stateWord.textContent = stateText(item);
  parts.stateWord.className = 'state ' + (item ? item.state : 'unknown');
  parts.reason.textContent = item && item.reason ? item.reason : '';
  parts.reason.hidden = !(item && item.reason);
  parts.state.title = item && item.since
    ? t('stateSince', { state: stateText(item), when: dates.format(new Date(item.since)) }) : '';
  parts.received.textContent = item ? numbers.format(item.received) : '—';
  if (item && item.failed > 0) {
    parts.received.append(' ', t('notWritten', { n: item.failed }));
  }
  parts.received.classList.toggle('has-failed', Boolean(item && item.failed > 0));
  if (typeof policyFillRow === 'function') policyFillRow(parts, rule, item);
  if (item && item.last_received) {
    const when = Date.parse(item.last_received);
    parts.last.textContent = ago(when);
    parts.last.title = dates.format(new Date(when));
  } else {
    parts.last.textContent = item ? t('never') : '—';
    parts.last.title = '';
  }
  if (window.qarnCharts) window.qarnCharts.row(parts.received, rule.name);  // charts.js
  const note = notes.get(rule.name);
  if (note || !parts.note.hidden) {
    parts.note.textContent = note ? note.text : '';
    parts.note.className = 'row-note ' + (note ? note.kind : '');
    parts.note.hidden = !note;
  }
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

// One row's structure, built once and cloned for every rule: cloning is far
// cheaper than building a thousand rows element by element. The controls'
// clicks are handled once, on the table body (see onRowClick).
let rowTemplate = null;

function template() {
  if (rowTemplate) return rowTemplate;
  const row = document.createElement('tr');
  const pick = document.createElement('input');
  pick.type = 'checkbox';
  pick.className = 'pick';
  pick.dataset.role = 'pick';
  cell(row, '', 'select').appendChild(pick);
  const name = cell(row, '', 'name');
  const nameText = document.createElement('span');
  nameText.className = 'name-text';
  const note = document.createElement('p');
  note.className = 'row-note';
  note.hidden = true;
  name.append(nameText, note);
  const state = cell(row, '', 'state-cell');
  const word = document.createElement('span');
  const reason = document.createElement('span');
  reason.className = 'reason';
  state.append(word, reason);
  cell(row, '', 'format');
  cell(row, '', 'mono port');
  cell(row, '', 'num received').dataset.label = t('received');
  cell(row, '', 'last').dataset.label = t('lastReceived');
  const toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.className = 'switch';
  toggle.setAttribute('role', 'switch');
  toggle.dataset.role = 'switch';
  cell(row, '', 'enabled').appendChild(toggle);
  const actions = cell(row, '', 'actions');
  for (const [role, text, extra] of [['messages', t('messagesButton'), ''],
                                     ['edit', t('editButton'), ''],
                                     ['delete', t('deleteButton'), ' danger-text']]) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'small' + extra;
    b.dataset.role = role;
    b.textContent = text;
    actions.appendChild(b);
  }
  rowTemplate = row;
  return row;
}

function makeRow(rule) {
  const row = template().cloneNode(true);
  row.dataset.name = rule.name;
  const [pickCell, nameCell, state, format, transport, received, last, toggleCell, actions] = row.children;

  const pick = pickCell.firstChild;
  pick.checked = selected.has(rule.name);
  pick.setAttribute('aria-label', t('selectLabel', { name: rule.name }));
  nameCell.firstChild.textContent = rule.name;

  format.textContent = rule.format === '' ? t('emptyFormat') : rule.format;
  format.title = rule.format;
  if (rule.format === '') format.classList.add('muted');
  transport.textContent = t('transport', { port: String(rule.port), protocol: rule.protocol });
  if (rule.ssl) {
    const ssl = document.createElement('span');
    ssl.className = 'tag on ssl';
    ssl.textContent = t('ssl');
    transport.append(' ', ssl);
  }

  const toggle = toggleCell.firstChild;
  toggle.setAttribute('aria-label', t('switchLabel', { name: rule.name }));
  toggle.setAttribute('aria-checked', String(rule.enable));
  toggle.dataset.name = rule.name;
  const [view, edit, del] = actions.children;
  view.setAttribute('aria-label', t('messagesLabel', { name: rule.name }));
  edit.setAttribute('aria-label', t('editLabel', { name: rule.name }));
  del.setAttribute('aria-label', t('deleteLabel', { name: rule.name }));

  const parts = {
    row, state, stateWord: state.firstChild, reason: state.lastChild, received, last,
    note: nameCell.lastChild,
  };
  fillRuntime(parts, rule);
  rowParts.set(rule.name, parts);
  return row;
}

// The controls of every row, handled on the table body.
function onRowClick(event) {
  const control = event.target.closest('[data-role]');
  const row = control && control.closest('#rule-rows tr');
  const rule = row && rules.find((r) => r.name === row.dataset.name);
  if (!rule) return;
  switch (control.dataset.role) {
    case 'switch': toggleRule(rule, control); break;
    case 'messages': openMessages(rule.name, control); break;
    case 'edit': openRuleDialog(rule, control); break;
    case 'delete': confirmDelete(rule, control); break;
    default: break;
  }
}

function onRowChange(event) {
  const pick = event.target;
  if (pick.dataset.role !== 'pick') return;
  const name = pick.closest('tr').dataset.name;
  if (pick.checked) selected.add(name); else selected.delete(name);
  drawSelection();
}

function emptyRow(text) {
  const row = document.createElement('tr');
  row.className = 'empty';
  cell(row, text).colSpan = 9;
  return row;
}

// Redraws the table when what it shows changed, keeping the focus on the
// same control of the same rule; otherwise only refreshes the live cells.
function draw(force = false) {
  const shown = visibleRules();
  const names = shown.map((r) => r.name);
  const same = !force && names.length === shownNames.length &&
               names.every((n, i) => n === shownNames[i]);
  if (same) {
    for (const rule of shown) fillRuntime(rowParts.get(rule.name), rule);
  } else {
    const active = document.activeElement;
    const row = active && active.closest ? active.closest('#rule-rows tr') : null;
    const keep = row && active.dataset.role ? { name: row.dataset.name, role: active.dataset.role } : null;

    const body = $('rule-rows');
    rowParts = new Map();
    const fragment = document.createDocumentFragment();
    if (rules.length === 0) fragment.appendChild(emptyRow(t('noRules')));
    else if (shown.length === 0) fragment.appendChild(emptyRow(t('noMatch')));
    for (const rule of shown) fragment.appendChild(makeRow(rule));
    body.replaceChildren(fragment);
    shownNames = names;
    if (keep) focusControl(keep.name, keep.role);
  }
  drawCount(shown.length);
  drawSelection();
}

function drawCount(shownCount) {
  let text = t('ruleCount', { n: rules.length });
  if (shownCount !== rules.length) text = t('ruleCountShown', { shown: shownCount, total: text });
  if (total > rules.length) text += ' ' + t('unreadable', { n: total - rules.length });
  $('count').textContent = text;
}

function drawSelection() {
  for (const name of [...selected]) {
    if (!rules.some((r) => r.name === name)) selected.delete(name);
  }
  $('bulk').hidden = selected.size === 0;
  $('bulk-count').textContent = t('selected', { n: selected.size });
  const all = $('select-all');
  const shownSelected = shownNames.filter((n) => selected.has(n)).length;
  all.checked = shownNames.length > 0 && shownSelected === shownNames.length;
  all.indeterminate = shownSelected > 0 && shownSelected < shownNames.length;
}

function drawSortHeaders() {
  for (const th of document.querySelectorAll('th[data-sort]')) {
    const on = sort.key === th.dataset.sort;
    if (on) th.setAttribute('aria-sort', sort.descending ? 'descending' : 'ascending');
    else th.removeAttribute('aria-sort');
  }
}

function focusControl(name, role) {
  const row = [...$('rule-rows').children].find((r) => r.dataset.name === name);
  const control = row && row.querySelector('[data-role="' + role + '"]');
  if (control) control.focus();
}

function focusSwitch(name) {
  focusControl(name, 'switch');
}

function setNote(name, text, kind) {
  notes.set(name, { text, kind });
  if (kind === 'ok') {
    setTimeout(() => {
      if (notes.get(name) && notes.get(name).text === text) {
        notes.delete(name);
        const parts = rowParts.get(name);
        const rule = rules.find((r) => r.name === name);
        if (parts && rule) fillRuntime(parts, rule);
      }
    }, 8000);
  }
}

// The runtime view; an empty map when the host has no runtime module.
async function loadRuntime() {
  const answer = await callApi(RUNTIME_API, 'status');
  const map = new Map();
  if (answer.success) for (const item of answer.data.items) map.set(item.name, item);
  return map;
}

async function refresh(focusAfter) {
  let answer;
  try {
    const [listed, states] = await Promise.all([call('list'), loadRuntime()]);
    answer = listed;
    runtime = states;
  } catch (e) {
    reportFailure(e);
    return;
  }
  if (!answer.success) {
    showStatus(t('cannotList', { why: describe(answer) }), 'error');
    return;
  }
  rules = answer.data.items;
  total = answer.data.total;
  draw(true);
  if (focusAfter) focusAfter();
}

// The background check: the runtime state every POLL_MS while the tab is
// visible; the rule list again when the set of rules changed elsewhere.
let polling = false;

async function poll() {
  if (polling || document.visibilityState !== 'visible') return;
  polling = true;
  try {
    const states = await loadRuntime();
    const names = [...states.keys()];
    const changed = states.size > 0 &&
      (names.length !== rules.length || rules.some((r) => !states.has(r.name)));
    runtime = states;
    if (changed) await refresh(); else draw();
  } catch (e) {
    if (e instanceof HttpError) reportFailure(e);
  } finally {
    polling = false;
  }
}

async function toggleRule(rule, toggle) {
  const method = rule.enable ? 'disable' : 'enable';
  toggle.disabled = true;
  try {
    const answer = await call(method, { name: rule.name });
    if (answer.success) {
      showStatus(t(method === 'enable' ? 'enabled' : 'disabled', { name: rule.name }), 'ok');
      setNote(rule.name, t(method === 'enable' ? 'rowEnabled' : 'rowDisabled'), 'ok');
    } else {
      const why = describe(answer);
      showStatus(t(method === 'enable' ? 'notEnabled' : 'notDisabled', { name: rule.name, why }), 'error');
      setNote(rule.name, t('rowFailed', { why }), 'error');
    }
  } catch (e) {
    reportFailure(e);
  }
  await refresh(() => focusSwitch(rule.name));
}

// ---------------------------------------------------------------------------
// What a rule may hold and what its format language means, as the host's
// rule library says ("describe" of the runtime view, asked once at load and
// again when the form opens after it failed). Until it answers, and when it
// cannot, the page checks only what the loaded rules tell (a name or port
// taken) and the host judges the rest when the form is saved.

let ruleForm = null;     // the description, once the host gave it
let describing = null;   // the pending or settled request for it

function loadDescription() {
  if (!describing) {
    describing = callApi(RUNTIME_API, 'describe').then((answer) => {
      if (!answer.success) throw new Error(describe(answer));
      useDescription(answer.data);
    }).catch((e) => {
      describing = null;
      showStatus(t('noDescription', { why: e instanceof Cancelled ? t('tokenNeeded') : e.message }),
                 'error', e instanceof HttpError);
    }).finally(drawRulesNote);
  }
  return describing;
}

function useDescription(data) {
  const described = {
    namePattern: new RegExp(data.name.pattern),
    nameMin: data.name.min_length,
    nameMax: data.name.max_length,
    nameCharacters: data.name.characters,
    protocols: data.protocols.map(String),
    portMin: data.port.min,
    portMax: data.port.max,
    formatMax: data.format.max_bytes,
  };
  fillTerms($('placeholder-list'), data.format.placeholders, (name) => {
    const code = document.createElement('code');
    code.textContent = '%' + name + '%';
    return code;
  });
  fillTerms($('preset-list'), data.format.presets, (name) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'small';
    b.dataset.preset = name;
    b.textContent = name;
    return b;
  });
  fillProtocols($('f-protocol'), described.protocols, 0);
  fillProtocols($('filter-protocol'), described.protocols, 1);
  ruleForm = described;
}

// A list of {name, meaning} as terms and their descriptions.
function fillTerms(list, terms, makeTerm) {
  const fragment = document.createDocumentFragment();
  for (const term of terms) {
    const dt = document.createElement('dt');
    dt.appendChild(makeTerm(String(term.name)));
    const dd = document.createElement('dd');
    dd.textContent = String(term.meaning);
    fragment.append(dt, dd);
  }
  list.replaceChildren(fragment);
}

// The protocols as the options of a select, after its first `keep` ones.
function fillProtocols(select, protocols, keep) {
  const chosen = select.value;
  while (select.options.length > keep) select.remove(keep);
  for (const protocol of protocols) select.add(new Option(protocol, protocol));
  select.value = protocols.includes(chosen) ? chosen : select.options[0].value;
}

// The name rule and the port range, filled into the strings that state them.
function ruleWords() {
  return {
    min: ruleForm.nameMin, max: ruleForm.nameMax, characters: ruleForm.nameCharacters,
  };
}

function portWords() {
  return { min: String(ruleForm.portMin), max: String(ruleForm.portMax) };
}

// What a refused parameter of the form needs, in the words the page's own
// checks use; null while the host has not said.
function fieldRule(field) {
  if (!ruleForm) return null;
  if (field === 'name') return t('nameRule', ruleWords());
  if (field === 'port') return t('portRule', portWords());
  if (field === 'protocol') {
    const list = new Intl.ListFormat(LANG, { type: 'disjunction' });
    return t('protocolRule', { protocols: list.format(ruleForm.protocols) });
  }
  return null;
}

// The name's hint, and the form's note while the host has not said.
function drawRulesNote() {
  const hint = $('f-name-hint');
  hint.textContent = ruleForm ? t('nameHint', ruleWords()) : '';
  hint.hidden = !ruleForm;
  $('f-rules-note').textContent = ruleForm ? '' : t('rulesUnknown');
  $('f-rules-note').hidden = Boolean(ruleForm) || describing !== null;
}

// ---------------------------------------------------------------------------
// The create / edit dialog.

const FIELDS = ['name', 'format', 'protocol', 'port', 'ssl'];
let editing = null;      // the rule being edited, or null when creating
let formatShown = null;  // the format as the field showed it on opening
let returnFocus = null;
let checkedOnce = false; // once a save was tried, fields are checked as typed

function clearErrors() {
  for (const f of FIELDS) clearFieldError(f);
  $('form-error').hidden = true;
}

function clearFieldError(field) {
  const e = $('f-' + field + '-error');
  e.hidden = true;
  e.textContent = '';
  $('f-' + field).removeAttribute('aria-invalid');
}

function fieldError(field, text) {
  const e = $('f-' + field + '-error');
  e.textContent = text;
  e.hidden = false;
  $('f-' + field).setAttribute('aria-invalid', 'true');
}

function formError(text) {
  const e = $('form-error');
  e.textContent = text;
  e.hidden = false;
}

const utf8 = new TextEncoder();

// The page's own checks, from the rules already loaded: every problem of
// the form at once, as {field: text}.
function checkForm() {
  const errors = {};
  const name = $('f-name').value;
  const others = rules.filter((r) => !editing || r.name !== editing.name);
  if (ruleForm && !ruleForm.namePattern.test(name)) {
    errors.name = t(name.length > ruleForm.nameMax ? 'nameTooLong' : 'nameRule',
                    { ...ruleWords(), n: name.length });
  } else if (others.some((r) => r.name === name)) {
    errors.name = t('nameTaken', { name });
  }

  const format = formatValue();
  const bytes = utf8.encode(format).length;
  if (ruleForm && bytes > ruleForm.formatMax) {
    errors.format = t('formatTooLong', { max: ruleForm.formatMax, n: bytes });
  }

  const protocol = $('f-protocol').value;
  const portText = $('f-port').value.trim();
  const port = /^\d{1,9}$/.test(portText) ? Number(portText) : NaN;
  if (Number.isNaN(port)) {
    errors.port = fieldRule('port') || t('portNumber');
  } else if (ruleForm && !(port >= ruleForm.portMin && port <= ruleForm.portMax)) {
    errors.port = fieldRule('port');
  } else {
    const holder = others.find((r) => r.protocol === protocol && r.port === port);
    if (holder) errors.port = t('portTaken', { port: String(port), protocol, name: holder.name });
  }
  return errors;
}

function showChecks(errors, fields = FIELDS) {
  for (const f of fields) {
    if (errors[f]) fieldError(f, errors[f]); else clearFieldError(f);
  }
  const count = Object.keys(errors).length;
  if (count > 0) formError(t('fixFields', { n: count })); else $('form-error').hidden = true;
  $('f-ssl-hint').textContent = t('sslOverUdp');
  $('f-ssl-hint').hidden = !($('f-ssl').checked && $('f-protocol').value === 'udp');
}

// The format to send: exactly the stored one unless the user changed it.
function formatValue() {
  const field = $('f-format');
  if (editing && field.value === formatShown) return editing.format;
  return field.value;
}

function openRuleDialog(rule, opener) {
  editing = rule;
  returnFocus = opener;
  checkedOnce = false;
  clearErrors();
  $('rule-dialog-title').textContent = rule ? t('editRule', { name: rule.name }) : t('newRule');
  $('rule-save').textContent = t(rule ? 'save' : 'create');
  $('f-name').value = rule ? rule.name : '';
  const format = $('f-format');
  format.value = rule ? rule.format : '';
  formatShown = format.value;
  // A textarea turns a carriage return into a line feed: such a format is
  // shown but left as stored.
  const exact = !rule || format.value === rule.format;
  format.readOnly = !exact;
  $('f-format-note').textContent = exact ? '' : t('formatKept');
  $('f-format-note').hidden = exact;
  $('f-protocol').value = rule ? rule.protocol : 'udp';
  if ($('f-protocol').selectedIndex < 0) $('f-protocol').selectedIndex = 0;
  $('f-port').value = rule ? String(rule.port) : '';
  $('f-ssl').checked = rule ? rule.ssl : false;
  $('f-enable').checked = false;
  $('f-enable-wrap').hidden = Boolean(rule);
  $('f-ssl-hint').hidden = true;
  if (!ruleForm) loadDescription();
  drawRulesNote();
  $('format-preview').textContent = '';
  schedulePreview(0);
  if (typeof policyOpen === 'function') policyOpen(rule);
  $('rule-dialog').showModal();
  $('f-name').focus();
}

async function saveRule(event) {
  event.preventDefault();
  checkedOnce = true;
  // The checks use the description when it is on its way.
  if (describing) await describing;
  const errors = checkForm();
  showChecks(errors);
  const first = FIELDS.find((f) => errors[f]);
  if (first) {
    $('f-' + first).focus();
    return;
  }
  const params = {
    name: $('f-name').value,
    format: formatValue(),
    port: Number($('f-port').value.trim()),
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
    // The policy (policy.js) first, under the rule's stored name.
    if (editing && typeof policySave === 'function' && !(await policySave(editing.name))) return;
    answer = await call(method, params);
  } catch (e) {
    formError(e instanceof Cancelled ? t('tokenNeeded') : e.message);
    return;
  } finally {
    save.disabled = false;
  }
  if (!answer.success) {
    showAnswerInForm(answer, params);
    return;
  }
  const name = params.name;
  let message = t('created', { name });
  if (editing) message = editing.name !== name ? t('renamed', { old: editing.name, name }) : t('saved', { name });
  closeRuleDialog(false);
  showStatus(message, 'ok');
  setNote(name, message, 'ok');
  await refresh(() => focusSwitch(name));
}

// The server's refusal, at the field it concerns.
function showAnswerInForm(answer, params) {
  const code = codeOf(answer);
  formError(describe(answer));
  if (code === 120) {
    const data = answer.error.data || {};
    if (FIELDS.includes(data.name)) {
      fieldError(data.name, fieldRule(data.name) || describe(answer));
      $('f-' + data.name).focus();
    }
  } else if (code === 5009) {
    fieldError('port', t('field5009', { port: String(params.port), protocol: params.protocol }));
    $('f-port').focus();
  } else if (code === 5013) {
    fieldError('name', t('field5013', { name: params.name }));
    $('f-name').focus();
  }
}

function closeRuleDialog(restoreFocus = true) {
  cancelPreview();
  $('rule-dialog').close();
  if (restoreFocus && returnFocus && returnFocus.isConnected) returnFocus.focus();
  editing = null;
}

// ---------------------------------------------------------------------------
// Format help: the placeholders and presets (from the description) and the
// line the host's rule library writes of its sample message in the format as
// typed ("preview"), asked for a moment after the last key while the help is
// open; only the answer to the newest request is shown.

let previewTimer = null;
let previewAsked = 0;    // the number of the newest preview request

function schedulePreview(delay = PREVIEW_DELAY_MS) {
  clearTimeout(previewTimer);
  if (!$('format-help').open) return;
  previewTimer = setTimeout(drawPreview, delay);
}

function cancelPreview() {
  clearTimeout(previewTimer);
  previewAsked += 1;
}

async function drawPreview() {
  const asked = ++previewAsked;
  const params = { format: formatValue() };
  if ($('f-name').value !== '') params.name = $('f-name').value;
  let text;
  let ok = false;
  try {
    const answer = await callApi(RUNTIME_API, 'preview', params);
    ok = answer.success;
    text = ok ? answer.data.line : t('previewFailed', { why: describe(answer) });
  } catch (e) {
    text = t('previewFailed', { why: e instanceof Cancelled ? t('tokenNeeded') : e.message });
  }
  if (asked !== previewAsked) return;
  const preview = $('format-preview');
  preview.textContent = text;
  preview.classList.toggle('failed', !ok);
}

function usePreset(format) {
  const field = $('f-format');
  if (field.readOnly) return;
  field.value = format;
  schedulePreview(0);
  field.focus();
}

// ---------------------------------------------------------------------------
// Confirmation: one dialog for a single delete and for every bulk action.

let confirmWaiter = null;

function confirmAction(title, text, buttonText, danger) {
  $('confirm-dialog-title').textContent = title;
  $('confirm-dialog-text').textContent = text;
  $('confirm-ok').textContent = buttonText;
  $('confirm-ok').className = danger ? 'danger' : 'primary';
  $('confirm-dialog').showModal();
  $('confirm-cancel').focus();
  return new Promise((resolve) => { confirmWaiter = resolve; });
}

function finishConfirm(ok) {
  const waiter = confirmWaiter;
  confirmWaiter = null;
  if ($('confirm-dialog').open) $('confirm-dialog').close();
  if (waiter) waiter(ok);
}

async function confirmDelete(rule, opener) {
  const ok = await confirmAction(t('deleteTitle'), t('deleteText', { name: rule.name }),
                                 t('deleteButton'), true);
  if (!ok) {
    if (opener.isConnected) opener.focus();
    return;
  }
  try {
    const answer = await call('delete', { name: rule.name });
    if (answer.success) {
      showStatus(t('deleted', { name: rule.name }), 'ok');
      selected.delete(rule.name);
      notes.delete(rule.name);
    } else {
      const why = describe(answer);
      showStatus(t('notDeleted', { name: rule.name, why }), 'error');
      setNote(rule.name, t('rowFailed', { why }), 'error');
    }
  } catch (e) {
    reportFailure(e);
  }
  await refresh(() => $('new-rule').focus());
}

// ---------------------------------------------------------------------------
// Bulk actions on the selected rules, after one confirmation.

function listNames(names) {
  const shownMax = 5;
  const list = new Intl.ListFormat(LANG, { type: 'conjunction' });
  const quoted = names.map((n) => '“' + n + '”');
  if (quoted.length <= shownMax) return list.format(quoted);
  return t('moreNames', { names: quoted.slice(0, shownMax).join(', '), n: quoted.length - shownMax });
}

async function bulk(action) {
  const names = rules.map((r) => r.name).filter((n) => selected.has(n));
  if (names.length === 0) return;
  const ok = await confirmAction(t('bulkTitle.' + action),
                                 t('bulkText.' + action, { n: names.length, names: listNames(names) }),
                                 t('bulkButton.' + action), action === 'delete');
  if (!ok) {
    $('bulk-' + action).focus();
    return;
  }
  let failed = 0;
  for (const name of names) {
    try {
      const answer = await call(action, { name });
      if (answer.success) {
        if (action === 'delete') selected.delete(name);
        else setNote(name, t(action === 'enable' ? 'rowEnabled' : 'rowDisabled'), 'ok');
      } else {
        failed += 1;
        setNote(name, t('rowFailed', { why: describe(answer) }), 'error');
      }
    } catch (e) {
      reportFailure(e);
      if (e instanceof HttpError || e instanceof Cancelled) break;
      failed += 1;
    }
  }
  if (failed === 0) showStatus(t('bulkDone.' + action, { n: names.length }), 'ok');
  else showStatus(t('bulkPartly', { done: names.length - failed, n: names.length, failed }), 'error');
  await refresh();
}

// ---------------------------------------------------------------------------
// The messages view: the newest lines of one rule, followed while open.

let messagesOf = null;
let messagesTimer = null;
let messagesReturn = null;

async function loadMessages() {
  const name = messagesOf;
  if (name === null) return;
  let answer;
  try {
    answer = await callApi(RUNTIME_API, 'messages', { name, limit: MESSAGE_LIMIT });
  } catch (e) {
    $('messages-error').textContent = e.message || String(e);
    $('messages-error').hidden = false;
    return;
  }
  if (name !== messagesOf) return;
  if (!answer.success) {
    $('messages-error').textContent = describe(answer);
    $('messages-error').hidden = false;
    return;
  }
  $('messages-error').hidden = true;
  const lines = answer.data.lines;
  const box = $('messages-box');
  const list = $('messages-lines');
  const old = [...list.children].map((li) => li.textContent);
  if (old.length !== lines.length || old.some((l, i) => l !== lines[i])) {
    const fragment = document.createDocumentFragment();
    for (const line of lines) {
      const item = document.createElement('li');
      item.textContent = line;
      fragment.appendChild(item);
    }
    list.replaceChildren(fragment);
  }
  let summary = t('messagesNone');
  if (lines.length >= MESSAGE_LIMIT) summary = t('messagesLimit', { n: lines.length });
  else if (lines.length > 0) summary = t('messagesCount', { n: lines.length });
  $('messages-summary').textContent = summary;
  if ($('messages-follow').checked) box.scrollTop = box.scrollHeight;
  if (window.qarnCharts) window.qarnCharts.plot(name, box);  // charts.js
}

function scheduleMessages() {
  clearTimeout(messagesTimer);
  messagesTimer = setTimeout(async () => {
    if (document.visibilityState === 'visible') await loadMessages();
    if (messagesOf !== null) scheduleMessages();
  }, POLL_MS);
}

async function openMessages(name, opener) {
  messagesOf = name;
  messagesReturn = opener;
  $('messages-dialog-title').textContent = t('messagesTitle', { name });
  $('messages-lines').replaceChildren();
  $('messages-summary').textContent = '';
  $('messages-error').hidden = true;
  $('messages-dialog').showModal();
  $('messages-close').focus();
  await loadMessages();
  scheduleMessages();
}

function closeMessages() {
  messagesOf = null;
  clearTimeout(messagesTimer);
  if ($('messages-dialog').open) $('messages-dialog').close();
  if (messagesReturn && messagesReturn.isConnected) messagesReturn.focus();
}

// ---------------------------------------------------------------------------
// The token dialog: shown when the host answers 401.

let tokenWaiters = null;

function askToken(wasWrong) {
  if (tokenWaiters) return new Promise((resolve, reject) => tokenWaiters.push({ resolve, reject }));
  tokenWaiters = [];
  const dialog = $('token-dialog');
  $('token-error').textContent = wasWrong ? t('tokenWrong') : '';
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

function setUpSorting() {
  for (const th of document.querySelectorAll('th[data-sort]')) {
    const label = th.textContent;
    const b = button(label, 'sort', null, () => {
      if (sort.key === th.dataset.sort) sort.descending = !sort.descending;
      else { sort.key = th.dataset.sort; sort.descending = false; }
      drawSortHeaders();
      draw();
    });
    th.replaceChildren(b);
  }
}

function start() {
  $('connection').textContent = t('connecting');
  setUpSorting();
  loadDescription();
  $('new-rule').addEventListener('click', (e) => openRuleDialog(null, e.currentTarget));
  $('refresh').addEventListener('click', () => refresh());
  $('rule-rows').addEventListener('click', onRowClick);
  $('rule-rows').addEventListener('change', onRowChange);
  $('filters').addEventListener('submit', (e) => e.preventDefault());
  $('filters').addEventListener('input', () => draw());
  $('select-all').addEventListener('change', (e) => {
    for (const name of shownNames) {
      if (e.currentTarget.checked) selected.add(name); else selected.delete(name);
    }
    for (const box of document.querySelectorAll('#rule-rows input.pick')) {
      box.checked = selected.has(box.closest('tr').dataset.name);
    }
    drawSelection();
  });
  for (const action of ['enable', 'disable', 'delete']) {
    $('bulk-' + action).addEventListener('click', () => bulk(action));
  }
  $('bulk-clear').addEventListener('click', () => {
    selected.clear();
    draw(true);
    $('select-all').focus();
  });

  $('rule-form').addEventListener('submit', saveRule);
  $('rule-form').addEventListener('input', (e) => {
    if (e.target.id === 'f-format' || e.target.id === 'f-name') schedulePreview();
    if (checkedOnce) showChecks(checkForm());
  });
  $('rule-form').addEventListener('change', () => {
    if (checkedOnce) showChecks(checkForm());
  });
  for (const field of ['name', 'format', 'port']) {
    $('f-' + field).addEventListener('blur', () => {
      if (!checkedOnce && $('f-' + field).value !== '' && $('rule-dialog').open) {
        showChecks(checkForm(), [field]);
        $('form-error').hidden = true;
      }
    });
  }
  $('format-help').addEventListener('click', (e) => {
    const preset = e.target.closest('[data-preset]');
    if (preset) usePreset(preset.dataset.preset);
  });
  $('format-help').addEventListener('toggle', () => schedulePreview(0));
  $('rule-cancel').addEventListener('click', () => closeRuleDialog());
  // Escape closes a dialog natively; give focus back to what opened it.
  $('rule-dialog').addEventListener('cancel', (e) => { e.preventDefault(); closeRuleDialog(); });

  $('confirm-dialog').querySelector('form').addEventListener('submit', (e) => {
    e.preventDefault();
    finishConfirm(true);
  });
  $('confirm-cancel').addEventListener('click', () => finishConfirm(false));
  $('confirm-dialog').addEventListener('cancel', (e) => { e.preventDefault(); finishConfirm(false); });

  $('messages-close').addEventListener('click', closeMessages);
  $('messages-dialog').addEventListener('cancel', (e) => { e.preventDefault(); closeMessages(); });

  $('token-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const token = $('f-token').value.trim();
    if (token === '') return;
    sessionStorage.setItem(TOKEN_KEY, token);
    finishToken(true);
  });
  $('token-cancel').addEventListener('click', () => finishToken(false));
  $('token-dialog').addEventListener('cancel', (e) => { e.preventDefault(); finishToken(false); });

  setInterval(poll, POLL_MS);
  document.addEventListener('visibilitychange', poll);
  refresh();
}

document.addEventListener('DOMContentLoaded', start);
