// Preloaded into a qarn-host by bench/run.py for the comparison without a
// request scope: these two definitions take the place of the rule library's
// own, so the host's requests run as any other caller's calls, each read
// and each write its own transaction.
void QARNCustomizedRuleScopeBegin() {}
void QARNCustomizedRuleScopeEnd() {}
