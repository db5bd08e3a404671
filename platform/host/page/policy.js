'use strict';
// The rule dialog's Policy section: who may send to a rule and how much,
// how large its message files may grow and where its messages are
// forwarded, read and changed through the host's policy API; and, in the
// table, a mark on the rows whose policy restricts them, the messages it
// refused, and a mark on the rows whose collector cannot be reached. It uses
// the page's own helpers (app.js, loaded first) and adds its strings to the
// page's table.

const POLICY_API = 'QARN.Core.SyslogClient.CustRulePolicy';
const POLICY_FIELDS = ['allowed_senders', 'max_sessions', 'rate_limit', 'client_certs',
                       'permitted_peers', 'max_file_bytes', 'keep_files', 'forward_to',
                       'forward_queue_bytes'];
const POLICY_DEFAULTS = {
  allowed_senders: [], max_sessions: 200, rate_limit: 0, client_certs: 'none', permitted_peers: [],
  max_file_bytes: 16777216, keep_files: 4, forward_to: '', forward_queue_bytes: 67108864,
};
// The fields typed as text and sent as whole numbers, with their ranges
// (those of the store's field table) and the words that say them.
const POLICY_NUMBERS = {
  max_sessions: [1, 65535, 'policySessions'],
  rate_limit: [0, 2147483647, 'policyRate'],
  max_file_bytes: [65536, 2147483647, 'policyFileBytes'],
  keep_files: [0, 100, 'policyKeepFiles'],
  forward_queue_bytes: [1048576, 2 ** 40, 'policyQueueBytes'],
};
// relp|tcp|tls|udp://HOST:PORT, HOST a name, an IPv4 address or a bracketed
// IPv6 one; the host's own check is stricter about names and answers 120.
const FORWARD_TARGET = /^(relp|tcp|tls|udp):\/\/([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\]):([1-9][0-9]{0,4})$/;

Object.assign(STRINGS, {
  policyMark: 'limited',
  policyMarkTitle: 'This rule’s policy limits who may send or how much.',
  refused: { one: '({n} refused)', other: '({n} refused)' },
  policyLoadFailed: 'The rule’s policy could not be read; it is kept as it is.',
  policyRefused: 'The host refused the policy (it could not be stored or applied; requiring '
    + 'client certificates needs the host’s --tls-ca). Nothing was changed.',
  policyListTooLong: { one: 'At most 256 entries; this has {n}.', other: 'At most 256 entries; this has {n}.' },
  policySessions: 'A whole number from 1 to 65,535.',
  policyRate: 'A whole number, 0 (no limit) or more.',
  policyType: 'The host could not read this value.',
  policySenders: 'Each line must be an IPv4 or IPv6 address or block (such as 10.0.0.0/8).',
  policyPeers: 'Each line must be a host name or a SHA256: fingerprint, all of one kind.',
  policyFileBytes: 'A whole number of bytes from 65,536 to 2,147,483,647.',
  policyKeepFiles: 'A whole number from 0 to 100.',
  policyBudget: 'The file limit times the files kept (the rotated ones and the current one) is more '
    + 'than the host’s share budget.',
  policyQueueBytes: 'A whole number of bytes from 1,048,576 to 1,099,511,627,776.',
  policyForward: 'Empty, or relp://, tcp://, tls:// or udp:// then HOST:PORT (port 1 to 65,535; '
    + 'an IPv6 address in brackets), at most 300 characters.',
  policyDisk: 'On disk now: {size} (the message file and its rotated files).',
  policyConflictText: 'Someone changed this rule’s policy since you opened it. For each field '
    + 'changed there, choose the value to save; fields you did not change keep their new value. '
    + 'Then save again.',
  policyNone: '(none)',
  policyChangedWhileSaving: 'The policy was changed elsewhere while it was saved; nothing was saved. '
    + 'Save again.',
  forwardMark: 'collector unreachable',
  forwardMarkTitle: 'Messages wait for the collector this rule forwards to: {why}',
});

const policies = new Map();   // rule name -> its policy as last read
const policyAsked = new Set(); // names whose policy is on its way
let policyShown = null;       // the policy the open dialog started from
let policyReading = null;     // the open dialog's read of it, until answered

const lines = (text) => text.split('\n').map((s) => s.trim()).filter((s) => s !== '');

function restricts(p) {
  return p.allowed_senders.length > 0 || p.max_sessions !== POLICY_DEFAULTS.max_sessions
    || p.rate_limit > 0 || p.client_certs === 'required';
}

let policyReads = 0;  // the dialog's reads so far: only the newest one ends the busy state

async function readPolicy(name) {
  const answer = await callApi(POLICY_API, 'get', { name });
  if (!answer.success) throw new Error(t('policyLoadFailed'));
  policies.set(name, answer.data);
  return answer.data;
}

function showPolicySsl() {
  $('policy-ssl').hidden = !$('f-ssl').checked;
}

// The section's fields from `p`, but those in `keep` (what was typed).
function fillPolicy(p, keep = new Set()) {
  const put = (f, value) => { if (!keep.has(f)) $('f-' + f).value = value; };
  put('allowed_senders', p.allowed_senders.join('\n'));
  put('max_sessions', String(p.max_sessions));
  put('rate_limit', String(p.rate_limit));
  if (!keep.has('client_certs')) $('f-client_certs').checked = p.client_certs === 'required';
  put('permitted_peers', p.permitted_peers.join('\n'));
  for (const f of ['max_file_bytes', 'keep_files', 'forward_queue_bytes']) put(f, String(p[f]));
  put('forward_to', p.forward_to);
}

// What the rule's files take in the share, as the runtime view last said.
function fillDisk(name) {
  const item = runtime.get(name);
  const disk = $('policy-disk');
  disk.hidden = !item;
  if (item) disk.textContent = t('policyDisk', { size: readableBytes(Number(item.file_bytes) || 0) });
}

// Hook of the rule dialog: a rule being edited shows its policy.
function policyOpen(rule) {
  for (const f of POLICY_FIELDS) clearFieldError(f);
  policyShown = null;
  hidePolicyConflict();
  $('policy-section').hidden = !rule;
  if (!rule) return;
  fillPolicy(policies.get(rule.name) || POLICY_DEFAULTS);
  fillDisk(rule.name);
  showPolicySsl();
  // The fields are filled at once from the policy last read, and again
  // when it is read now, but for those typed in meanwhile. The section is
  // busy until the stored policy is in.
  const section = $('policy-section');
  const read = ++policyReads;
  section.setAttribute('aria-busy', 'true');
  const filled = policyFromForm();
  policyReading = readPolicy(rule.name).then((p) => {
    policyShown = p;
    const typed = policyFromForm();
    fillPolicy(p, new Set(POLICY_FIELDS.filter((f) => JSON.stringify(typed[f]) !== JSON.stringify(filled[f]))));
  }, (e) => formError(e.message)).finally(() => {
    if (read === policyReads) section.removeAttribute('aria-busy');
  });
}

function policyFromForm() {
  return {
    allowed_senders: lines($('f-allowed_senders').value),
    max_sessions: $('f-max_sessions').value.trim(),
    rate_limit: $('f-rate_limit').value.trim(),
    client_certs: $('f-client_certs').checked ? 'required' : 'none',
    permitted_peers: lines($('f-permitted_peers').value),
    max_file_bytes: $('f-max_file_bytes').value.trim(),
    keep_files: $('f-keep_files').value.trim(),
    forward_to: $('f-forward_to').value.trim(),
    forward_queue_bytes: $('f-forward_queue_bytes').value.trim(),
  };
}

// The page's own checks of the section, as {field: text}.
function checkPolicy(p) {
  const errors = {};
  for (const f of ['allowed_senders', 'permitted_peers']) {
    if (p[f].length > 256) errors[f] = t('policyListTooLong', { n: p[f].length });
  }
  for (const [f, [min, max, words]] of Object.entries(POLICY_NUMBERS)) {
    const n = /^\d{1,15}$/.test(p[f]) ? Number(p[f]) : NaN;
    if (!(n >= min && n <= max)) errors[f] = t(words);
  }
  const target = FORWARD_TARGET.exec(p.forward_to);
  if (p.forward_to !== '' && (p.forward_to.length > 300 || !target || Number(target[3]) > 65535)) {
    errors.forward_to = t('policyForward');
  }
  return errors;
}

const POLICY_CONDITION = {
  allowed_senders: 'policySenders', permitted_peers: 'policyPeers', forward_to: 'policyForward',
};
for (const [f, [, , words]] of Object.entries(POLICY_NUMBERS)) POLICY_CONDITION[f] = words;

// The section's values once its checks passed, numbers as numbers.
function policyTyped() {
  const form = policyFromForm();
  for (const f of Object.keys(POLICY_NUMBERS)) form[f] = Number(form[f]);
  return form;
}

const samePolicyValue = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function policyValueText(value) {
  if (Array.isArray(value)) return value.length ? value.join(', ') : t('policyNone');
  return String(value);
}

let policyConflictStored = null;  // the policy read when the conflict was shown

function hidePolicyConflict() {
  $('policy-conflict').hidden = true;
  $('policy-conflict-fields').replaceChildren();
  policyConflictStored = null;
}

// The choices made in a conflict shown before: "theirs" puts the stored
// value in the form, and what was read then becomes the base of the save.
function takePolicyChoices() {
  if ($('policy-conflict').hidden || !policyConflictStored) return;
  const keep = new Set(POLICY_FIELDS);
  for (const box of $('policy-conflict').querySelectorAll('input[type=radio]:checked')) {
    if (box.value === 'theirs') keep.delete(box.name.slice(2));
  }
  fillPolicy(policyConflictStored, keep);
  policyShown = policyConflictStored;
  hidePolicyConflict();
}

// Each field changed elsewhere with both values: the administrator's own
// edit where they made one, else the other change, is preselected.
function showPolicyConflict(stored, mine, fields) {
  const fragment = document.createDocumentFragment();
  for (const field of fields) {
    const label = $('f-' + field).labels[0];
    const touched = !samePolicyValue(mine[field], policyShown[field]);
    fragment.appendChild(conflictGroup(label ? label.textContent.trim() : field, 'p-' + field,
                                       policyValueText(stored[field]), policyValueText(mine[field]),
                                       touched));
  }
  $('policy-conflict-fields').replaceChildren(fragment);
  $('policy-conflict-text').textContent = t('policyConflictText');
  $('policy-conflict').hidden = false;
  policyConflictStored = stored;
  formError(t('conflictSaveAgain'));
}

// Hook of the rule dialog's Save, before anything is saved: the section's
// own checks, then the policy as stored now against the one the dialog
// read. True when the policy may be saved; false (the errors at their
// fields, or the fields changed elsewhere shown to choose from) when the
// dialog stays open with nothing saved.
async function policyCheck(name) {
  if (!$('policy-section').hidden && policyReading) await policyReading;
  if ($('policy-section').hidden || !policyShown) return true;
  const errors = checkPolicy(policyFromForm());
  for (const f of POLICY_FIELDS) {
    if (errors[f]) fieldError(f, errors[f]); else clearFieldError(f);
  }
  const first = POLICY_FIELDS.find((f) => errors[f]);
  if (first) {
    formError(t('fixFields', { n: Object.keys(errors).length }));
    $('f-' + first).focus();
    return false;
  }
  takePolicyChoices();
  const answer = await callApi(POLICY_API, 'get', { name });
  if (!answer.success) {
    formError(t(codeOf(answer) === 5001 ? 'conflictGone' : 'policyLoadFailed'));
    return false;
  }
  const stored = answer.data;
  const changedThere = POLICY_FIELDS.filter((f) => !samePolicyValue(stored[f], policyShown[f]));
  if (changedThere.length === 0) {
    policyShown = stored;  // nothing of the policy changed: its revision may have
    return true;
  }
  showPolicyConflict(stored, policyTyped(), changedThere);
  return false;
}

// Hook of the rule dialog's Save, once every check passed, before the rule
// itself is saved: the policy's changed fields go to the host over the
// revision checked; false (with the reason shown) when they were refused,
// and the dialog stays open.
async function policySave(name, retry = true) {
  if ($('policy-section').hidden || !policyShown) return true;
  const form = policyTyped();
  const params = { name, revision: policyShown.revision };
  for (const f of POLICY_FIELDS) {
    if (!samePolicyValue(form[f], policyShown[f])) params[f] = form[f];
  }
  if (Object.keys(params).length === 2) return true;
  const answer = await callApi(POLICY_API, 'set', params);
  if (answer.success) {
    policies.delete(name);
    // Saved: a second Save (after a refusal of the rule) sends it no more.
    policyShown = { ...policyShown, ...form, revision: answer.data.revision };
    return true;
  }
  const code = codeOf(answer);
  if (code === 120 && POLICY_FIELDS.includes((answer.error.data || {}).name)) {
    const { name: field, reason } = answer.error.data;
    // The sizes' ranges are checked above: the host refuses them for its budget.
    const budget = field === 'max_file_bytes' || field === 'keep_files';
    const words = budget ? 'policyBudget' : POLICY_CONDITION[field];
    fieldError(field, reason === 'condition' ? t(words) : t('policyType'));
    formError(describe(answer));
    $('f-' + field).focus();
  } else if (code === 5020) {
    // Changed since the check: what changed is shown; a change that left
    // every field as read (only its revision moved) is saved over once.
    if (await policyCheck(name)) {
      if (retry) return policySave(name, false);
      formError(t('policyChangedWhileSaving'));
    }
  } else if (code === 5001 && !(await callApi(POLICY_API, 'get', { name })).success) {
    formError(t('conflictGone'));
  } else {
    formError(t('policyRefused'));
  }
  return false;
}

// Whether messages wait for a collector the engine cannot reach (its reason
// says so), not merely on their way to one that answers.
function collectorAway(item) {
  return Boolean(item && item.forward_queued > 0 && String(item.reason || '').startsWith('the collector '));
}

// Hook of each row's runtime cells: what policyFillRow adds to the received
// cell, as a key that changes whenever that does; asks for the rule's
// policy when it is not known yet.
function policyRowKey(rule, item) {
  const p = policies.get(rule.name);
  if (!p && !policyAsked.has(rule.name)) readPolicyLater(rule.name);
  return [item ? item.refused : '-', Boolean(p && restricts(p)), collectorAway(item) ? item.reason : ''].join('|');
}

// Hook of each row's received cell: what the policy refused, beside the
// received count, and the mark of a rule whose policy restricts it,
// appended to `shown` (what the cell shows).
function policyFillRow(shown, rule, item) {
  if (item && item.refused > 0) shown.append(' ', t('refused', { n: item.refused }));
  const p = policies.get(rule.name);
  if (p && restricts(p)) markRow(shown, 'policy-mark', t('policyMark'), t('policyMarkTitle'));
  if (collectorAway(item)) {
    markRow(shown, 'forward-mark', t('forwardMark'), t('forwardMarkTitle', { why: item.reason }));
  }
}

// The policies of the rows drawn are read one at a time while the page is
// idle, not in the middle of drawing them; a row still drawn is filled again
// when its policy comes and marks it.
const policyQueue = [];

function readPolicyLater(name) {
  policyAsked.add(name);
  policyQueue.push(name);
  if (policyQueue.length === 1) whenIdle(readQueuedPolicy);
}

function readQueuedPolicy() {
  const name = policyQueue.shift();
  if (policyQueue.length > 0) whenIdle(readQueuedPolicy);
  readPolicy(name).then((p) => {
    const parts = rowParts.get(name);
    const rule = ruleByName.get(name);
    if (restricts(p) && parts && rule && parts.row.dataset.name === name) fillRuntime(parts, rule);
  }).catch(() => {}).finally(() => policyAsked.delete(name));
}

function markRow(shown, className, text, title) {
  const mark = document.createElement('span');
  mark.className = 'tag ' + className;
  mark.textContent = text;
  mark.title = title;
  shown.append(' ', mark);
}

document.addEventListener('DOMContentLoaded', () => {
  $('f-ssl').addEventListener('change', showPolicySsl);
});

// Whether the section's fields differ from the policy it was filled with.
function policyChanged() {
  if ($('policy-section').hidden || !policyShown) return false;
  const form = policyFromForm();
  return POLICY_FIELDS.some((f) => String(form[f]) !== String(policyShown[f]));
}

// One of the rule dialog's sections: filled when the dialog opens and part
// of what leaving a changed dialog asks about. It is saved before the rule
// (policySave, from the dialog's Save), so that a refusal keeps the dialog
// open with the errors at their fields.
dialogSections.push({ open: policyOpen, changed: policyChanged, save: () => {} });
