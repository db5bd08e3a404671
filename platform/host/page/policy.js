'use strict';
// The rule dialog's Policy section: who may send to a rule and how much,
// read and changed through the host's policy API; and, in the table, a mark
// on the rows whose policy restricts them and the messages it refused. It
// uses the page's own helpers (app.js, loaded first) and adds its strings to
// the page's table.

const POLICY_API = 'QARN.Core.SyslogClient.CustRulePolicy';
const POLICY_FIELDS = ['allowed_senders', 'max_sessions', 'rate_limit', 'client_certs',
                       'permitted_peers'];
const POLICY_DEFAULTS = {
  allowed_senders: [], max_sessions: 200, rate_limit: 0, client_certs: 'none', permitted_peers: [],
};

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
});

const policies = new Map();   // rule name -> its policy as last read
const policyAsked = new Set(); // names whose policy is on its way
let policyShown = null;       // the policy the open dialog started from

const lines = (text) => text.split('\n').map((s) => s.trim()).filter((s) => s !== '');

function restricts(p) {
  return p.allowed_senders.length > 0 || p.max_sessions !== POLICY_DEFAULTS.max_sessions
    || p.rate_limit > 0 || p.client_certs === 'required';
}

async function readPolicy(name) {
  const answer = await callApi(POLICY_API, 'get', { name });
  if (!answer.success) throw new Error(t('policyLoadFailed'));
  policies.set(name, answer.data);
  return answer.data;
}

function showPolicySsl() {
  $('policy-ssl').hidden = !$('f-ssl').checked;
}

function fillPolicy(p) {
  $('f-allowed_senders').value = p.allowed_senders.join('\n');
  $('f-max_sessions').value = String(p.max_sessions);
  $('f-rate_limit').value = String(p.rate_limit);
  $('f-client_certs').checked = p.client_certs === 'required';
  $('f-permitted_peers').value = p.permitted_peers.join('\n');
}

// Hook of the rule dialog: a rule being edited shows its policy.
function policyOpen(rule) {
  for (const f of POLICY_FIELDS) clearFieldError(f);
  policyShown = null;
  $('policy-section').hidden = !rule;
  if (!rule) return;
  fillPolicy(policies.get(rule.name) || POLICY_DEFAULTS);
  showPolicySsl();
  readPolicy(rule.name).then((p) => {
    policyShown = p;
    fillPolicy(p);
  }, (e) => formError(e.message));
}

function policyFromForm() {
  return {
    allowed_senders: lines($('f-allowed_senders').value),
    max_sessions: $('f-max_sessions').value.trim(),
    rate_limit: $('f-rate_limit').value.trim(),
    client_certs: $('f-client_certs').checked ? 'required' : 'none',
    permitted_peers: lines($('f-permitted_peers').value),
  };
}

// The page's own checks of the section, as {field: text}.
function checkPolicy(p) {
  const errors = {};
  for (const f of ['allowed_senders', 'permitted_peers']) {
    if (p[f].length > 256) errors[f] = t('policyListTooLong', { n: p[f].length });
  }
  const sessions = /^\d{1,5}$/.test(p.max_sessions) ? Number(p.max_sessions) : NaN;
  if (!(sessions >= 1 && sessions <= 65535)) errors.max_sessions = t('policySessions');
  if (!/^\d{1,10}$/.test(p.rate_limit) || Number(p.rate_limit) > 2147483647) {
    errors.rate_limit = t('policyRate');
  }
  return errors;
}

const POLICY_CONDITION = {
  allowed_senders: 'policySenders', max_sessions: 'policySessions', rate_limit: 'policyRate',
  permitted_peers: 'policyPeers',
};

// Hook of the rule dialog's Save, before the rule itself is saved: the
// policy's changed fields go to the host; false (with the errors at their
// fields) when they were refused, and the dialog stays open.
async function policySave(name) {
  if ($('policy-section').hidden || !policyShown) return true;
  const form = policyFromForm();
  const errors = checkPolicy(form);
  for (const f of POLICY_FIELDS) {
    if (errors[f]) fieldError(f, errors[f]); else clearFieldError(f);
  }
  const first = POLICY_FIELDS.find((f) => errors[f]);
  if (first) {
    formError(t('fixFields', { n: Object.keys(errors).length }));
    $('f-' + first).focus();
    return false;
  }
  form.max_sessions = Number(form.max_sessions);
  form.rate_limit = Number(form.rate_limit);
  const params = { name };
  for (const f of POLICY_FIELDS) {
    if (JSON.stringify(form[f]) !== JSON.stringify(policyShown[f])) params[f] = form[f];
  }
  if (Object.keys(params).length === 1) return true;
  const answer = await callApi(POLICY_API, 'set', params);
  if (answer.success) {
    policies.delete(name);
    // Saved: a second Save (after a conflict shown for the rule) sends it
    // no more.
    for (const f of POLICY_FIELDS) policyShown[f] = form[f];
    return true;
  }
  if (codeOf(answer) === 120 && POLICY_FIELDS.includes((answer.error.data || {}).name)) {
    const { name: field, reason } = answer.error.data;
    fieldError(field, reason === 'condition' ? t(POLICY_CONDITION[field]) : t('policyType'));
    formError(describe(answer));
    $('f-' + field).focus();
  } else {
    formError(t('policyRefused'));
  }
  return false;
}

// Hook of each row's runtime cells: what the policy refused, beside the
// received count, and the mark of a rule whose policy restricts it.
function policyFillRow(parts, rule, item) {
  if (item && item.refused > 0) parts.received.append(' ', t('refused', { n: item.refused }));
  const p = policies.get(rule.name);
  if (!p && !policyAsked.has(rule.name)) {
    policyAsked.add(rule.name);
    readPolicy(rule.name).catch(() => {}).finally(() => policyAsked.delete(rule.name));
  }
  if (p && restricts(p)) {
    const mark = document.createElement('span');
    mark.className = 'tag policy-mark';
    mark.textContent = t('policyMark');
    mark.title = t('policyMarkTitle');
    parts.received.append(' ', mark);
  }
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
