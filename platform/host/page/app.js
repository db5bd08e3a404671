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
const MESSAGE_LIMIT = 200;     // lines asked for at a time in the messages view
const PREVIEW_DELAY_MS = 150;  // the format preview waits this long after the last key
const SEARCH_DELAY_MS = 250;   // the messages' search waits this long after the last key
const PAGE_SIZE = 15;          // rows drawn at a time: the rest are a page away

// ---------------------------------------------------------------------------
// Every string the page shows, in one table. `{key}` is filled by t(); an
// entry with `one`/`other` is chosen by the plural rules of the page's
// language.

const LANG = document.documentElement.lang || 'en';
// Made on first use: the first one loads the language data, which takes a
// slow processor about a tenth of a second.
function lazy(make) {
  let made = null;
  return new Proxy({}, {
    get(target, key) {
      made = made || make();
      const value = made[key];
      return typeof value === 'function' ? value.bind(made) : value;
    },
  });
}

// Numbers, plural forms, relative times and dates. In English, the page's
// own language, they are written by the plain code below, exactly as Intl
// writes them (the browser test compares the two), so that the first view
// never waits for the language data; another language uses Intl.
const PLAIN_WORDS = LANG === 'en';

// `n` with at most `fraction` digits after the point, rounded half away
// from zero on its shortest decimal form, thousands grouped with commas.
function plainNumber(n, fraction) {
  const text = String(Math.abs(n));
  if (!/^\d+(\.\d+)?$/.test(text)) {
    return new Intl.NumberFormat(LANG, { maximumFractionDigits: fraction }).format(n);
  }
  let [whole, part = ''] = text.split('.');
  if (part.length > fraction) {
    const up = part[fraction] >= '5';
    part = part.slice(0, fraction);
    if (up) {
      const digits = (whole + part).split('');
      let i = digits.length - 1;
      while (i >= 0 && digits[i] === '9') digits[i--] = '0';
      if (i < 0) digits.unshift('1'); else digits[i] = String(Number(digits[i]) + 1);
      whole = digits.slice(0, digits.length - part.length).join('');
      part = digits.slice(digits.length - part.length).join('');
    }
  }
  part = part.replace(/0+$/, '');
  const sign = n < 0 || Object.is(n, -0) ? '-' : '';
  return sign + whole.replace(/\B(?=(\d{3})+$)/g, ',') + (part ? '.' + part : '');
}

const UNIT_LETTERS = { second: 's', minute: 'm', hour: 'h', day: 'd' };
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const twoDigits = (n) => (n < 10 ? '0' : '') + n;

const plainWords = {
  numbers: { format: (n) => plainNumber(n, 3) },
  units: { format: (n) => plainNumber(n, 1) },
  plurals: { select: (n) => (Math.abs(n) === 1 ? 'one' : 'other') },
  // "5s ago", "in 2m": narrow, numeric always.
  relative: {
    format(value, unit) {
      const amount = plainNumber(Math.abs(value), 3) + UNIT_LETTERS[unit];
      return value < 0 || Object.is(value, -0) ? amount + ' ago' : 'in ' + amount;
    },
  },
  // "Dec 25, 2026, 9:48:16 AM": medium date and time, local time.
  dates: {
    format(date) {
      if (Number.isNaN(date.getTime())) throw new RangeError('Invalid time value');
      const hour = date.getHours();
      return MONTHS[date.getMonth()] + ' ' + date.getDate() + ', ' + date.getFullYear() + ', ' +
             ((hour + 11) % 12 + 1) + ':' + twoDigits(date.getMinutes()) + ':' +
             twoDigits(date.getSeconds()) + ' ' + (hour < 12 ? 'AM' : 'PM');
    },
  },
};

const numbers = PLAIN_WORDS ? plainWords.numbers : lazy(() => new Intl.NumberFormat(LANG));
const units = PLAIN_WORDS ? plainWords.units
  : lazy(() => new Intl.NumberFormat(LANG, { maximumFractionDigits: 1 }));
const plurals = PLAIN_WORDS ? plainWords.plurals : lazy(() => new Intl.PluralRules(LANG));
const relative = PLAIN_WORDS ? plainWords.relative
  : lazy(() => new Intl.RelativeTimeFormat(LANG, { numeric: 'always', style: 'narrow' }));
const dates = PLAIN_WORDS ? plainWords.dates
  : lazy(() => new Intl.DateTimeFormat(LANG, { dateStyle: 'medium', timeStyle: 'medium' }));

// A size in bytes as people read it: "812 bytes", "3.2 MiB".
function readableBytes(n) {
  const steps = ['KiB', 'MiB', 'GiB', 'TiB'];
  if (n < 1024) return t('bytes', { n });
  let value = n;
  let step = -1;
  while (value >= 1024 && step < steps.length - 1) {
    value /= 1024;
    step += 1;
  }
  return units.format(value) + ' ' + steps[step];
}

const STRINGS = {
  connecting: 'Connecting…',
  connected: 'Connected',
  disconnected: 'Not connected',
  unreachable: 'The host cannot be reached.',
  timedOut: 'The host did not answer in time.',
  httpStatus: 'The host answered HTTP {status}.',
  tokenNeeded: 'A token is needed to use this host.',
  tokenWrong: 'Wrong token: that token was not accepted.',

  code100: 'The host hit a fault while running this request; its log has the details.',
  code101: 'The host has no module that answers this request.',
  code103: 'The host refused the request as malformed.',
  code5001: 'The rule library could not carry this out. The rule may no longer exist.',
  code5009: 'The port is already in use on this protocol, by another rule or another program.',
  code5011: 'The share folder is missing or cannot be written.',
  code5013: 'The name is not usable: it is taken by another rule, or not allowed.',
  codeOther: 'The request failed with code {code}.',
  field5009: 'port {port}/{protocol} is held by another program',
  field5009Rule: 'port {port}/{protocol} is used by rule “{name}”',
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
  bytes: { one: '{n} byte', other: '{n} bytes' },
  share: 'Share: {used}',
  shareOf: 'Share: {used} of {budget}',
  formatKept: 'This format holds characters this field cannot show exactly (a carriage return). It is kept as stored and cannot be changed here.',
  sslOverUdp: 'SSL needs tcp: over udp this rule cannot start.',
  sslOverUdpEnable: 'SSL needs tcp: over udp this rule cannot start, so it cannot be enabled at once. Choose tcp, or turn off SSL or “Enable at once”.',
  createdCannotStart: 'Rule “{name}” created. It cannot start as it is: SSL needs tcp.',
  fixFields: { one: 'Please correct the marked field.', other: 'Please correct the {n} marked fields.' },

  newRule: 'New rule',
  cancel: 'Cancel',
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
  rowNotEnabled: 'Not enabled: {why}',
  lastFailure: 'Last start failed: {why}',
  notConnectedSince: 'Not connected since {when}',
  notConnectedNever: 'Not connected',
  receivedSince: 'Counted since the engine started ({when})',
  receivedHint: 'Counted since the engine last started',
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
  droppedHidden: { one: '{n} selected rule is hidden by the search or filters and was unselected.',
                   other: '{n} selected rules are hidden by the search or filters and were unselected.' },
  pageInfo: 'Rows {first}–{last} of {n}',

  discardTitle: 'Discard your changes?',
  discardText: 'The changes made in this form will be lost.',
  discardButton: 'Discard',
  keepEditing: 'Keep editing',
  conflictText: 'Someone changed this rule since you opened it. For each field changed there, choose the value to save; fields you did not change keep their new value. Then save again.',
  conflictTheirs: 'Theirs: {value}',
  conflictMine: 'Yours: {value}',
  conflictGone: 'This rule was deleted or renamed elsewhere since you opened it; nothing was saved.',
  conflictSaveAgain: 'Choose a value for each field changed elsewhere, then save again.',
  yes: 'yes', no: 'no',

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
  messagesNoMatch: 'No line holds “{text}”.',
  messagesCount: { one: 'The newest line, oldest first.', other: 'The newest {n} lines, oldest first.' },
  messagesOlder: { one: '{n} line, oldest first; older ones come with “Older lines”.',
                   other: '{n} lines, oldest first; older ones come with “Older lines”.' },
  messagesAll: { one: '{n} line: all there are, oldest first.', other: '{n} lines: all there are, oldest first.' },
  messagesMatching: { one: '{n} line holding “{text}”, oldest first.', other: '{n} lines holding “{text}”, oldest first.' },
  messagesPaused: 'New lines are not followed while older lines are shown.',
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

// Runs `fn` once the next frame is drawn.
function afterFrame(fn) {
  requestAnimationFrame(() => setTimeout(fn, 0));
}

// Runs `fn` when the page has nothing else to do (within a second at the
// latest): for background requests, each of which costs a slow processor
// several milliseconds to send, so that they come between what the user
// does rather than in the middle of it.
function whenIdle(fn) {
  if (window.requestIdleCallback) requestIdleCallback(fn, { timeout: 1000 });
  else setTimeout(fn, 50);
}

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
// (no token, or a wrong one) forgets the token held and asks for one
// again, then tries again. Any answer at all proves the host is
// there; a failure to reach it turns the badge.
async function callApi(api, method, params = {}) {
  let response;
  try {
    let sent = sessionStorage.getItem(TOKEN_KEY);
    response = await post(api, method, params);
    while (response.status === 401) {
      // A token given while this request was on its way is tried first.
      if (sessionStorage.getItem(TOKEN_KEY) === sent) {
        sessionStorage.removeItem(TOKEN_KEY);
        drawSignOut();
        await askToken(sent !== null);
      }
      sent = sessionStorage.getItem(TOKEN_KEY);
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
let lastContact = 0;     // when the host last answered (ms), 0 before it ever did

// The badge, and the rows: while the host cannot be reached, what they show
// is as of the last answer, so they go grey and say since when.
function setConnection(ok) {
  if (ok) lastContact = Date.now();
  if (ok && statusIsConnection) {
    $('status').hidden = true;
    statusIsConnection = false;
  }
  if (connected === ok) return;
  const wasDown = connected === false;
  connected = ok;
  const badge = $('connection');
  badge.textContent = ok ? t('connected') : notConnectedText();
  badge.className = 'connection ' + (ok ? 'ok' : 'bad');
  $('rules').classList.toggle('stale', !ok);
  for (const [name, parts] of rowParts) {
    const rule = ruleByName.get(name);
    if (rule) fillRuntime(parts, rule);
  }
  if (ok && wasDown) poll();
}

function notConnectedText() {
  if (!lastContact) return t('notConnectedNever');
  return t('notConnectedSince', { when: dates.format(new Date(lastContact)) });
}

// Says `text` to screen readers only: for a result shown in its row.
function announce(text) {
  $('announce').textContent = '';
  setTimeout(() => { $('announce').textContent = text; }, 50);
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
let ruleByName = new Map();
let total = 0;
let runtime = new Map(); // name -> status item; empty when the view is unavailable
let runtimeVersion = ''; // the version of `runtime` the host gave, for polls of what changed
const selected = new Set();
const notes = new Map(); // name -> {text, kind}: the last result about that row
const sort = { key: null, descending: false };
let shown = [];          // the rules the search and filters let through, in the table's order
let shownStale = true;   // `shown` must be worked out again
let pageStart = 0;       // the index in `shown` of the first row drawn
let pageNames = [];      // the names of the rows drawn, in their order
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

const collator = lazy(() => new Intl.Collator(LANG, { numeric: true, sensitivity: 'base' }));

// The rules shown, filtered and sorted on the data: each sort value is
// worked out once, not once a comparison.
function visibleRules() {
  const f = filters();
  const list = rules.filter((r) => matches(r, f));
  if (!sort.key) return list;
  const value = SORT_VALUE[sort.key];
  const sign = sort.descending ? -1 : 1;
  const keyed = list.map((rule) => ({ rule, key: value(rule) }));
  const text = keyed.length > 0 && typeof keyed[0].key === 'string';
  const compare = collator.compare;
  keyed.sort((a, b) => {
    const order = text ? compare(a.key, b.key) : a.key - b.key;
    return sign * order || compare(a.rule.name, b.rule.name);
  });
  return keyed.map((k) => k.rule);
}

// Whether a change of the runtime state can change which rules are shown
// or their order.
function runtimeShapesView() {
  return ['state', 'received', 'last'].includes(sort.key) || $('filter-state').value !== '';
}

// Seconds ago in the page's language: "12s ago", "3m ago".
function ago(when) {
  const seconds = Math.max(0, Math.round((Date.now() - when) / 1000));
  if (seconds < 60) return relative.format(-seconds, 'second');
  if (seconds < 3600) return relative.format(-Math.floor(seconds / 60), 'minute');
  if (seconds < 86400) return relative.format(-Math.floor(seconds / 3600), 'hour');
  return relative.format(-Math.floor(seconds / 86400), 'day');
}

const STATE_WORDS = { running: 'stateRunning', stopped: 'stateStopped', failed: 'stateFailed' };

// One rule for the state shown: a disabled rule is Stopped, never Failed
// (its last failure is a note beside it); otherwise as the runtime view says.
function shownState(rule, item) {
  if (!item) return { state: 'unknown', reason: '', note: '' };
  if (!rule.enable && item.state === 'failed') {
    return { state: 'stopped', reason: '', note: item.reason ? t('lastFailure', { why: item.reason }) : '' };
  }
  return { state: item.state, reason: item.reason || '', note: '' };
}

function stateText(state) {
  return STATE_WORDS[state] ? t(STATE_WORDS[state]) : (state === 'unknown' ? t('stateUnknown') : state);
}

// Sets an element's text only when it changes: setting it anew, even to
// the same text, has the browser lay the row out again.
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

const receivedKeys = new WeakMap(); // received cell -> what it shows, as fillRuntime keys it

// Fills the cells that the background refresh changes. The received cell
// (its count, what was lost, the policy's marks) is built again only when
// what it shows changed.
function fillRuntime(parts, rule) {
  const item = runtime.get(rule.name);
  const shownAs = shownState(rule, item);
  parts.row.dataset.state = shownAs.state;
  if (connected === false) {
    setText(parts.stateWord, notConnectedText());
    parts.stateWord.className = 'state not-connected';
  } else {
    setText(parts.stateWord, stateText(shownAs.state));
    parts.stateWord.className = 'state ' + shownAs.state;
  }
  const why = shownAs.reason || shownAs.note;
  setText(parts.reason, why);
  parts.reason.className = shownAs.note ? 'reason last-failure' : 'reason';
  parts.reason.hidden = !why;
  parts.state.title = item && item.since
    ? t('stateSince', { state: stateText(shownAs.state), when: dates.format(new Date(item.since)) }) : '';
  const receivedKey = [rule.name, item ? item.received : '-', item ? item.failed : '-',
                       typeof policyRowKey === 'function' ? policyRowKey(rule, item) : ''].join('|');
  if (receivedKeys.get(parts.received) !== receivedKey) {
    receivedKeys.set(parts.received, receivedKey);
    const shown = document.createDocumentFragment();
    shown.append(item ? numbers.format(item.received) : '—');
    if (item && item.failed > 0) shown.append(' ', t('notWritten', { n: item.failed }));
    if (typeof policyFillRow === 'function') policyFillRow(shown, rule, item);
    // The traffic drawing of charts.js, the cell's last child, stays.
    const drawing = parts.received.lastElementChild;
    const kept = drawing && drawing.classList.contains('traffic') ? drawing : null;
    for (const node of [...parts.received.childNodes]) if (node !== kept) node.remove();
    parts.received.insertBefore(shown, kept);
    parts.received.classList.toggle('has-failed', Boolean(item && item.failed > 0));
  }
  parts.received.title = item && item.state === 'running' && item.since
    ? t('receivedSince', { when: dates.format(new Date(item.since)) }) : t('receivedHint');
  if (item && item.last_received) {
    const when = Date.parse(item.last_received);
    setText(parts.last, ago(when));
    parts.last.title = dates.format(new Date(when));
  } else {
    setText(parts.last, item ? t('never') : '—');
    parts.last.title = '';
  }
  if (window.qarnCharts) window.qarnCharts.row(parts.received, rule.name);  // charts.js
  const note = notes.get(rule.name);
  if (note || !parts.note.hidden) {
    setText(parts.note, note ? note.text : '');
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
  fillRow(row, rule);
  return row;
}

// Renders rule `rule` into the cells of `row`, a row made from the template
// that may have shown another rule before: every cell is set, so rows are
// reused when the table shows other rules (setting the text of cells that
// exist costs the browser far less than laying out new ones).
function fillRow(row, rule) {
  row.dataset.name = rule.name;
  const [pickCell, nameCell, state, format, transport, received, last, toggleCell, actions] = row.children;

  const pick = pickCell.firstChild;
  pick.checked = selected.has(rule.name);
  pick.setAttribute('aria-label', t('selectLabel', { name: rule.name }));
  setText(nameCell.firstChild, rule.name);

  setText(format, rule.format === '' ? t('emptyFormat') : rule.format);
  format.title = rule.format;
  format.classList.toggle('muted', rule.format === '');
  const port = t('transport', { port: String(rule.port), protocol: rule.protocol });
  if (transport.textContent !== (rule.ssl ? port + ' ' + t('ssl') : port)) {
    transport.textContent = port;
    if (rule.ssl) {
      const ssl = document.createElement('span');
      ssl.className = 'tag on ssl';
      ssl.textContent = t('ssl');
      transport.append(' ', ssl);
    }
  }

  const toggle = toggleCell.firstChild;
  toggle.setAttribute('aria-label', t('switchLabel', { name: rule.name }));
  toggle.setAttribute('aria-checked', String(rule.enable));
  toggle.dataset.name = rule.name;
  toggle.disabled = false;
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
}

// The controls of every row, handled on the table body.
function onRowClick(event) {
  const control = event.target.closest('[data-role]');
  const row = control && control.closest('#rule-rows tr');
  const rule = row && ruleByName.get(row.dataset.name);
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
// Only one page of rows is drawn; the search, filters and sort work on the
// data, so their cost does not grow with the rows drawn.
function draw(force = false) {
  if (force || shownStale) {
    shown = visibleRules();
    shownStale = false;
  }
  const lastStart = Math.max(0, Math.floor((shown.length - 1) / PAGE_SIZE) * PAGE_SIZE);
  pageStart = Math.min(pageStart, lastStart);
  const page = shown.slice(pageStart, pageStart + PAGE_SIZE);
  const names = page.map((r) => r.name);
  const same = !force && names.length === pageNames.length &&
               names.every((n, i) => n === pageNames[i]);
  if (same) {
    for (const rule of page) fillRuntime(rowParts.get(rule.name), rule);
  } else {
    const active = document.activeElement;
    const row = active && active.closest ? active.closest('#rule-rows tr') : null;
    const keep = row && active.dataset.role ? { name: row.dataset.name, role: active.dataset.role } : null;

    const body = $('rule-rows');
    rowParts = new Map();
    if (page.length === 0) {
      body.replaceChildren(emptyRow(t(rules.length === 0 ? 'noRules' : 'noMatch')));
    } else {
      // The rows drawn already show the next rules; more are made, the rest go.
      const rows = [...body.children].filter((r) => r.dataset.name !== undefined);
      if (rows.length !== body.children.length) body.replaceChildren(...rows);
      const fragment = document.createDocumentFragment();
      page.forEach((rule, i) => {
        if (i < rows.length) fillRow(rows[i], rule); else fragment.appendChild(makeRow(rule));
      });
      for (const extra of rows.slice(page.length)) extra.remove();
      body.appendChild(fragment);
    }
    pageNames = names;
    if (keep) focusControl(keep.name, keep.role);
  }
  drawPager();
  drawCount(shown.length);
  drawSelection();
}

function drawPager() {
  const pager = $('pager');
  pager.hidden = shown.length <= PAGE_SIZE;
  if (pager.hidden) return;
  $('page-info').textContent = t('pageInfo', {
    first: pageStart + 1, last: Math.min(shown.length, pageStart + PAGE_SIZE), n: shown.length,
  });
  $('page-prev').disabled = pageStart === 0;
  $('page-next').disabled = pageStart + PAGE_SIZE >= shown.length;
}

function turnPage(step) {
  pageStart = Math.max(0, pageStart + step * PAGE_SIZE);
  draw();
}

// The search or a filter changed: back to the first page, and the rules it
// hides leave the selection, so that a bulk action acts only on rules in
// sight.
function filtersChanged() {
  pageStart = 0;
  shownStale = true;
  draw();
  const visible = new Set(shown.map((r) => r.name));
  let dropped = 0;
  for (const name of [...selected]) {
    if (!visible.has(name)) {
      selected.delete(name);
      dropped += 1;
    }
  }
  if (dropped > 0) {
    drawSelection();
    announce(t('droppedHidden', { n: dropped }));
  }
}

function drawCount(shownCount) {
  let text = t('ruleCount', { n: rules.length });
  if (shownCount !== rules.length) text = t('ruleCountShown', { shown: shownCount, total: text });
  if (total > rules.length) text += ' ' + t('unreadable', { n: total - rules.length });
  $('count').textContent = text;
}

function drawSelection() {
  for (const name of [...selected]) {
    if (!ruleByName.has(name)) selected.delete(name);
  }
  $('bulk').hidden = selected.size === 0;
  $('bulk-count').textContent = t('selected', { n: selected.size });
  const all = $('select-all');
  let shownSelected = 0;
  for (const rule of shown) if (selected.has(rule.name)) shownSelected += 1;
  all.checked = shown.length > 0 && shownSelected === shown.length;
  all.indeterminate = shownSelected > 0 && shownSelected < shown.length;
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
        const rule = ruleByName.get(name);
        if (parts && rule) fillRuntime(parts, rule);
      }
    }, 8000);
  }
}

// The runtime view: the whole of it, or with `changes` only what changed
// since the version held (the host says which it answered). Answers whether
// anything changed; the map stays empty when the host has no runtime module.
async function loadRuntime(changes = false) {
  const answer = await callApi(RUNTIME_API, 'status', { changed_since: changes ? runtimeVersion : '' });
  if (!answer.success) {
    runtime = new Map();
    runtimeVersion = '';
    drawShare();
    return true;
  }
  const data = answer.data;
  const partial = changes && data.changes_only === true;
  const map = partial ? runtime : new Map();
  for (const item of data.items) map.set(item.name, item);
  if (partial) for (const name of data.removed || []) map.delete(name);
  runtime = map;
  runtimeVersion = typeof data.version === 'string' ? data.version : '';
  drawShare();
  return !partial || data.items.length > 0 || (data.removed || []).length > 0;
}

function useRules(items, count) {
  rules = items;
  ruleByName = new Map(items.map((r) => [r.name, r]));
  total = count;
}

async function refresh(focusAfter) {
  let answer;
  try {
    const [listed] = await Promise.all([call('list'), loadRuntime()]);
    answer = listed;
  } catch (e) {
    reportFailure(e);
    return;
  }
  if (!answer.success) {
    showStatus(t('cannotList', { why: describe(answer) }), 'error');
    return;
  }
  useRules(answer.data.items, answer.data.total);
  draw(true);
  if (focusAfter) focusAfter();
}

// The background check: what changed in the runtime state every POLL_MS
// while the tab is visible; the rule list again when the set of rules
// changed elsewhere. Only the rows drawn are filled again.
let polling = false;

async function poll() {
  if (polling || document.visibilityState !== 'visible') return;
  polling = true;
  try {
    const changed = await loadRuntime(runtimeVersion !== '');
    const setChanged = runtime.size > 0 &&
      (runtime.size !== rules.length || rules.some((r) => !runtime.has(r.name)));
    if (setChanged) {
      await refresh();
    } else {
      if (changed && runtimeShapesView()) shownStale = true;
      draw();
    }
  } catch (e) {
    if (e instanceof HttpError) reportFailure(e);
  } finally {
    polling = false;
  }
}

// Why a start of rule `name` failed, as its runtime state says (the rule
// library's own words), else what the answer's code means.
function startFailure(name, answer) {
  const item = runtime.get(name);
  return item && item.reason ? item.reason : describe(answer);
}

async function toggleRule(rule, toggle) {
  const method = rule.enable ? 'disable' : 'enable';
  toggle.disabled = true;
  let answer = null;
  try {
    answer = await call(method, { name: rule.name });
  } catch (e) {
    reportFailure(e);
  }
  await refresh(() => focusSwitch(rule.name));
  if (!answer) return;
  const enabling = method === 'enable';
  let text;
  let whole;
  if (answer.success) {
    text = t(enabling ? 'rowEnabled' : 'rowDisabled');
    whole = t(enabling ? 'enabled' : 'disabled', { name: rule.name });
  } else {
    const why = enabling ? startFailure(rule.name, answer) : describe(answer);
    text = t(enabling ? 'rowNotEnabled' : 'rowFailed', { why });
    whole = t(enabling ? 'notEnabled' : 'notDisabled', { name: rule.name, why });
  }
  showOutcome(rule.name, text, whole, answer.success ? 'ok' : 'error');
}

// One message for the outcome of an action on one rule: in its row when the
// row is drawn (and said to screen readers), else in the banner.
function showOutcome(name, rowText, wholeText, kind) {
  setNote(name, rowText, kind);
  const parts = rowParts.get(name);
  const rule = ruleByName.get(name);
  if (parts && rule) {
    fillRuntime(parts, rule);
    announce(wholeText);
  } else {
    showStatus(wholeText, kind);
  }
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
    shareBudget: Number(data.share_budget) || 0,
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
  drawShare();
}

// The header's note of what the rules' message files hold together in the
// share, against the host's budget when it has one; hidden while the
// runtime view gives nothing.
function drawShare() {
  const share = $('share');
  if (runtime.size === 0) {
    share.hidden = true;
    return;
  }
  let sum = 0;
  for (const item of runtime.values()) sum += Number(item.file_bytes) || 0;
  const budget = ruleForm ? ruleForm.shareBudget : 0;
  share.textContent = budget > 0
    ? t('shareOf', { used: readableBytes(sum), budget: readableBytes(budget) })
    : t('share', { used: readableBytes(sum) });
  share.hidden = false;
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
let editing = null;      // the rule being edited as it was loaded (or last merged), or null when creating
let opened = null;       // the form's values when it opened, to tell whether it was changed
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
  if ($('f-ssl').checked && protocol === 'udp' && !editing && $('f-enable').checked) {
    errors.ssl = t('sslOverUdpEnable');
  }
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
  drawSslHint();
}

// Shown as soon as the form holds ssl over udp, whether or not it is saved
// yet: such a rule can be stored but never start.
function drawSslHint() {
  $('f-ssl-hint').textContent = t('sslOverUdp');
  $('f-ssl-hint').hidden = !($('f-ssl').checked && $('f-protocol').value === 'udp') ||
                           !$('f-ssl-error').hidden;
}

// The format to send: exactly the stored one unless the user changed it.
function formatValue() {
  const field = $('f-format');
  if (editing && field.value === formatShown) return editing.format;
  return field.value;
}

// The sections of the rule dialog beyond the rule's own fields. Each is
// {open(rule), changed(), save(name)}: `open` fills it for the rule being
// edited (null when creating), `changed` says whether its values differ
// from what `open` filled, and `save` stores them once the rule is saved
// under `name` (it may return a promise; a failure is its own to show).
const dialogSections = [];

function openRuleDialog(rule, opener) {
  editing = rule ? { ...rule } : null;
  returnFocus = opener;
  checkedOnce = false;
  clearErrors();
  hideConflict();
  $('rule-dialog-title').textContent = rule ? t('editRule', { name: rule.name }) : t('newRule');
  $('rule-save').textContent = t(rule ? 'save' : 'create');
  fillForm(rule);
  $('f-enable').checked = false;
  $('f-enable-wrap').hidden = Boolean(rule);
  for (const section of dialogSections) section.open(rule);
  if (!ruleForm) loadDescription();
  drawRulesNote();
  drawSslHint();
  opened = formValues();
  $('format-preview').textContent = '';
  schedulePreview(0);
  $('rule-dialog').showModal();
  $('f-name').focus();
}

// Puts the rule's fields (or a new rule's defaults) into the form.
function fillForm(rule) {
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
}

// The form's fields as a rule's (port as typed).
function formValues() {
  return {
    name: $('f-name').value,
    format: formatValue(),
    port: $('f-port').value.trim(),
    protocol: $('f-protocol').value,
    ssl: $('f-ssl').checked,
    enable: $('f-enable').checked,
  };
}

function formChanged() {
  if (!opened) return false;
  const now = formValues();
  return Object.keys(now).some((k) => now[k] !== opened[k]) ||
         dialogSections.some((section) => section.changed());
}

const sameValue = (field, a, b) => (field === 'port' ? String(a) === String(b) : a === b);

// Before a `set`: the rule as stored now. When someone else changed it
// since the dialog loaded it, the administrator chooses for each field
// changed there (their own edit, where they made one, is the default; a
// field they did not touch keeps the other change), and saves again; a
// field neither changed elsewhere nor here is sent as stored now. Answers
// the parameters to send, or null when the dialog must stay open.
async function mergeWithStored(params) {
  const conflict = $('conflict');
  if (!conflict.hidden) {
    // The choices made: the base is now the rule as it was read.
    for (const box of conflict.querySelectorAll('input[type=radio]:checked')) {
      if (box.value === 'theirs') params[box.name.slice(2)] = editing.stored[box.name.slice(2)];
    }
  }
  const answer = await call('get', { name: editing.name });
  if (!answer.success) {
    formError(codeOf(answer) === 5001 ? t('conflictGone') : describe(answer));
    return null;
  }
  const stored = answer.data;
  const base = conflict.hidden ? editing : editing.stored;
  const changedThere = FIELDS.filter((f) => !sameValue(f, stored[f], base[f]));
  if (changedThere.length === 0) {
    hideConflict();
    return params;
  }
  showConflict(stored, params, changedThere);
  return null;
}

function fieldText(field, value) {
  if (field === 'ssl') return t(value ? 'yes' : 'no');
  if (field === 'format' && value === '') return t('emptyFormat');
  return String(value);
}

// A field changed elsewhere as a group of two radios named `name`: theirs
// and mine (preselected when `touched`: the administrator edited it).
function conflictGroup(title, name, theirs, mine, touched) {
  const set = document.createElement('fieldset');
  const legend = document.createElement('legend');
  legend.textContent = title;
  set.appendChild(legend);
  for (const [which, value] of [['theirs', theirs], ['mine', mine]]) {
    const label = document.createElement('label');
    const box = document.createElement('input');
    box.type = 'radio';
    box.name = name;
    box.value = which;
    box.checked = (which === 'mine') === touched;
    label.append(box, ' ', t(which === 'theirs' ? 'conflictTheirs' : 'conflictMine', { value }));
    set.appendChild(label);
  }
  return set;
}

function showConflict(stored, mine, fields) {
  const base = $('conflict').hidden ? editing : editing.stored;
  const list = $('conflict-fields');
  const fragment = document.createDocumentFragment();
  for (const field of fields) {
    const touched = !sameValue(field, mine[field], base[field]);
    fragment.appendChild(conflictGroup(t(FIELD_KEY[field]), 'c-' + field,
                                       fieldText(field, stored[field]), fieldText(field, mine[field]),
                                       touched));
  }
  list.replaceChildren(fragment);
  $('conflict-text').textContent = t('conflictText');
  $('conflict').hidden = false;
  editing.stored = stored;
  formError(t('conflictSaveAgain'));
  const first = list.querySelector('input:checked');
  if (first) first.focus();
}

function hideConflict() {
  $('conflict').hidden = true;
  $('conflict-fields').replaceChildren();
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
  let params = {
    name: $('f-name').value,
    format: formatValue(),
    port: Number($('f-port').value.trim()),
    protocol: $('f-protocol').value,
    ssl: $('f-ssl').checked,
  };
  let method = 'create';
  if (!editing) params.enable = $('f-enable').checked;
  const save = $('rule-save');
  save.disabled = true;
  let answer;
  try {
    if (editing) {
      // Nothing is saved before both checks passed: the policy (policy.js)
      // and the rule, each against what is stored now. Then the policy is
      // saved under the rule's stored name, then the rule.
      method = 'set';
      if (typeof policyCheck === 'function' && !(await policyCheck(editing.name))) return;
      params = await mergeWithStored(params);
      if (!params) return;
      if (typeof policySave === 'function' && !(await policySave(editing.name))) return;
      params.origin_name = editing.name;
    }
    answer = await call(method, params);
  } catch (e) {
    formError(e instanceof Cancelled ? t('tokenNeeded') : e.message);
    return;
  } finally {
    save.disabled = false;
  }
  if (!answer.success) {
    await showAnswerInForm(answer, params);
    return;
  }
  const name = params.name;
  for (const section of dialogSections) await section.save(name);
  let message = t(params.ssl && params.protocol === 'udp' ? 'createdCannotStart' : 'created', { name });
  if (editing) message = editing.name !== name ? t('renamed', { old: editing.name, name }) : t('saved', { name });
  closeRuleDialog(false);
  showStatus(message, 'ok');
  await refresh(() => focusSwitch(name));
}

// The server's refusal, at the field it concerns.
async function showAnswerInForm(answer, params) {
  const code = codeOf(answer);
  if (code === 5001 && !editing && params.enable) {
    formError(t('notEnabled', { name: params.name, why: describe(answer) }));
  } else {
    formError(describe(answer));
  }
  if (code === 120) {
    const data = answer.error.data || {};
    if (FIELDS.includes(data.name)) {
      fieldError(data.name, fieldRule(data.name) || describe(answer));
      $('f-' + data.name).focus();
    }
  } else if (code === 5009) {
    // A rule made elsewhere meanwhile, or another program.
    const listed = await call('list').catch(() => null);
    if (listed && listed.success) useRules(listed.data.items, listed.data.total);
    const holder = rules.find((r) => r.protocol === params.protocol && r.port === params.port &&
                                     (!editing || r.name !== editing.name));
    const words = { port: String(params.port), protocol: params.protocol };
    fieldError('port', holder ? t('field5009Rule', { ...words, name: holder.name }) : t('field5009', words));
    $('f-port').focus();
  } else if (code === 5013) {
    fieldError('name', t('field5013', { name: params.name }));
    $('f-name').focus();
  }
}

// Cancel and Escape: a changed form asks first.
async function leaveRuleDialog() {
  if (formChanged()) {
    const discard = await confirmAction(t('discardTitle'), t('discardText'), t('discardButton'), true,
                                        t('keepEditing'));
    if (!discard) {
      $('f-name').focus();
      return;
    }
  }
  closeRuleDialog();
}

function closeRuleDialog(restoreFocus = true) {
  cancelPreview();
  $('rule-dialog').close();
  if (restoreFocus && returnFocus && returnFocus.isConnected) returnFocus.focus();
  editing = null;
  opened = null;
  hideConflict();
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

function confirmAction(title, text, buttonText, danger, cancelText = t('cancel')) {
  $('confirm-dialog-title').textContent = title;
  $('confirm-dialog-text').textContent = text;
  $('confirm-cancel').textContent = cancelText;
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
      await refresh(() => $('new-rule').focus());
    } else {
      await refresh(() => focusControl(rule.name, 'delete'));
      const why = describe(answer);
      showOutcome(rule.name, t('rowFailed', { why }), t('notDeleted', { name: rule.name, why }), 'error');
    }
  } catch (e) {
    reportFailure(e);
    await refresh(() => $('new-rule').focus());
  }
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
  const failures = [];
  for (const name of names) {
    try {
      const answer = await call(action, { name });
      if (answer.success) {
        if (action === 'delete') selected.delete(name);
        else setNote(name, t(action === 'enable' ? 'rowEnabled' : 'rowDisabled'), 'ok');
      } else {
        failures.push({ name, answer });
      }
    } catch (e) {
      reportFailure(e);
      if (e instanceof HttpError || e instanceof Cancelled) break;
      failures.push({ name, answer: null });
    }
  }
  await refresh();
  // A failed start's reason is in the runtime state, read by the refresh.
  for (const { name, answer } of failures) {
    if (!answer) continue;
    const why = action === 'enable' ? startFailure(name, answer) : describe(answer);
    setNote(name, t(action === 'enable' ? 'rowNotEnabled' : 'rowFailed', { why }), 'error');
  }
  draw(true);
  const failed = failures.length;
  if (failed === 0) showStatus(t('bulkDone.' + action, { n: names.length }), 'ok');
  else showStatus(t('bulkPartly', { done: names.length - failed, n: names.length, failed }), 'error');
}

// ---------------------------------------------------------------------------
// The messages view: the newest lines of one rule, followed while open, a
// search within them (the host keeps only the lines holding the text), and
// older lines on request, a page at a time back through the file. While
// older lines are shown the newest are not followed, so that nothing moves
// under the reader; "Newest lines" goes back.

let messagesOf = null;
let messagesTimer = null;
let messagesReturn = null;
let searchTimer = null;
let messagesAsked = 0;    // the number of the newest request, so only its answer is shown
const shownLines = { lines: [], older: null, pagedBack: false };

function messagesParams(before) {
  const params = { name: messagesOf, limit: MESSAGE_LIMIT };
  const text = $('messages-search').value;
  if (text !== '') params.contains = text;
  if (before) params.before = before;
  return params;
}

// Asks for the newest lines (or, with `older`, the page before those
// shown) and shows them.
async function loadMessages(older = false) {
  const name = messagesOf;
  if (name === null) return;
  if (!older && shownLines.pagedBack) return;
  const asked = ++messagesAsked;
  let answer;
  try {
    answer = await callApi(RUNTIME_API, 'messages', messagesParams(older ? shownLines.older : null));
  } catch (e) {
    if (asked !== messagesAsked) return;
    $('messages-error').textContent = e.message || String(e);
    $('messages-error').hidden = false;
    return;
  }
  if (name !== messagesOf || asked !== messagesAsked) return;
  if (!answer.success) {
    $('messages-error').textContent = describe(answer);
    $('messages-error').hidden = false;
    return;
  }
  $('messages-error').hidden = true;
  const lines = answer.data.lines;
  const olderMark = typeof answer.data.older === 'string' ? answer.data.older : null;
  const box = $('messages-box');
  const list = $('messages-lines');
  if (older) {
    // Keep the reader's place: the lines added above push the view down.
    const from = box.scrollHeight - box.scrollTop;
    shownLines.lines = lines.concat(shownLines.lines);
    shownLines.older = olderMark;
    shownLines.pagedBack = true;
    list.prepend(lineItems(lines));
    box.scrollTop = box.scrollHeight - from;
  } else {
    const same = shownLines.lines.length === lines.length && lines.every((l, i) => l === shownLines.lines[i]);
    shownLines.lines = lines;
    shownLines.older = olderMark;
    if (!same) list.replaceChildren(lineItems(lines));
    if ($('messages-follow').checked) box.scrollTop = box.scrollHeight;
  }
  drawMessagesSummary();
  if (window.qarnCharts) window.qarnCharts.plot(name, box);  // charts.js
}

function lineItems(lines) {
  const fragment = document.createDocumentFragment();
  for (const line of lines) {
    const item = document.createElement('li');
    item.textContent = line;
    fragment.appendChild(item);
  }
  return fragment;
}

function drawMessagesSummary() {
  const n = shownLines.lines.length;
  const text = $('messages-search').value;
  let summary;
  if (text !== '') summary = n === 0 ? t('messagesNoMatch', { text }) : t('messagesMatching', { n, text });
  else if (n === 0) summary = t('messagesNone');
  else if (shownLines.older !== null) summary = t('messagesOlder', { n });
  else summary = t('messagesAll', { n });
  if (shownLines.pagedBack) summary += ' ' + t('messagesPaused');
  $('messages-summary').textContent = summary;
  $('messages-older').disabled = shownLines.older === null;
  $('messages-newest').hidden = !shownLines.pagedBack;
}

// Back to the newest lines (after a search or paging back).
async function newestMessages(focusNewest = false) {
  shownLines.lines = [];
  shownLines.older = null;
  shownLines.pagedBack = false;
  $('messages-lines').replaceChildren();
  await loadMessages();
  if (focusNewest) $('messages-box').focus();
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
  $('messages-search').value = '';
  $('messages-summary').textContent = '';
  $('messages-error').hidden = true;
  $('messages-dialog').showModal();
  $('messages-close').focus();
  await newestMessages();
  scheduleMessages();
}

function closeMessages() {
  messagesOf = null;
  clearTimeout(messagesTimer);
  clearTimeout(searchTimer);
  messagesAsked += 1;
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

// A token in the address's fragment ("#token=..."), as the start script
// prints it: the fragment is never sent, so it is in no request line or
// log. It is kept for this tab and taken out of the address at once, so
// that it is neither bookmarked nor shown.
function takeTokenFromAddress() {
  if (!location.hash.startsWith('#token=')) return;
  let token;
  try { token = decodeURIComponent(location.hash.slice('#token='.length)).trim(); } catch (e) { token = ''; }
  if (token !== '') sessionStorage.setItem(TOKEN_KEY, token);
  history.replaceState(null, '', location.pathname + location.search);
}

function drawSignOut() {
  $('sign-out').hidden = sessionStorage.getItem(TOKEN_KEY) === null;
}

// Forgets the token and every rule shown with it: the page starts again
// from nothing and asks for a token.
function signOut() {
  sessionStorage.removeItem(TOKEN_KEY);
  location.replace(location.pathname);
}

function finishToken(ok) {
  const waiters = tokenWaiters || [];
  tokenWaiters = null;
  $('token-dialog').close();
  for (const w of waiters) {
    if (ok) w.resolve(); else w.reject(new Cancelled('token needed'));
  }
  drawSignOut();
}

// ---------------------------------------------------------------------------

// The sort buttons are in the page's markup, one in each sortable header.
function setUpSorting() {
  for (const th of document.querySelectorAll('th[data-sort]')) {
    th.querySelector('button.sort').addEventListener('click', () => {
      if (sort.key === th.dataset.sort) sort.descending = !sort.descending;
      else { sort.key = th.dataset.sort; sort.descending = false; }
      drawSortHeaders();
      shownStale = true;
      draw();
    });
  }
}

function start() {
  takeTokenFromAddress();
  drawSignOut();
  $('sign-out').addEventListener('click', signOut);
  // The rules and their state first: everything else is done while the
  // host answers, and what the first view does not show (the description,
  // for the rule form) is asked for once the rows are drawn. The rows the
  // host may have written into the page (first_view.h) are busy until then:
  // their controls work once the scripts have drawn them again.
  const first = refresh().finally(() => {
    $('rule-rows').removeAttribute('aria-busy');
    afterFrame(() => {
      loadDescription();
      // The sort's language data, loaded while nothing else is asked of
      // the page rather than at the first sort.
      setTimeout(() => collator.compare('', ''), 0);
    });
  });
  $('connection').textContent = t('connecting');
  setUpSorting();
  $('new-rule').addEventListener('click', (e) => openRuleDialog(null, e.currentTarget));
  $('refresh').addEventListener('click', () => refresh());
  $('rule-rows').addEventListener('click', onRowClick);
  $('rule-rows').addEventListener('change', onRowChange);
  $('filters').addEventListener('submit', (e) => e.preventDefault());
  $('filters').addEventListener('input', filtersChanged);
  $('page-prev').addEventListener('click', () => turnPage(-1));
  $('page-next').addEventListener('click', () => turnPage(1));
  $('select-all').addEventListener('change', (e) => {
    for (const rule of shown) {
      if (e.currentTarget.checked) selected.add(rule.name); else selected.delete(rule.name);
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
    if (checkedOnce) showChecks(checkForm()); else drawSslHint();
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
  $('rule-cancel').addEventListener('click', leaveRuleDialog);
  // Escape closes a dialog natively: a changed form asks first, and focus
  // goes back to what opened it.
  $('rule-dialog').addEventListener('cancel', (e) => { e.preventDefault(); leaveRuleDialog(); });

  $('confirm-dialog').querySelector('form').addEventListener('submit', (e) => {
    e.preventDefault();
    finishConfirm(true);
  });
  $('confirm-cancel').addEventListener('click', () => finishConfirm(false));
  $('confirm-dialog').addEventListener('cancel', (e) => { e.preventDefault(); finishConfirm(false); });

  $('messages-close').addEventListener('click', closeMessages);
  $('messages-tools').addEventListener('submit', (e) => e.preventDefault());
  $('messages-search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => newestMessages(), SEARCH_DELAY_MS);
  });
  $('messages-older').addEventListener('click', () => loadMessages(true));
  $('messages-newest').addEventListener('click', () => newestMessages(true));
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
  return first;
}

// A deferred script runs once the document is parsed.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
