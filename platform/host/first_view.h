// The admin page's first view: `qarn-host serve` writes the first page of
// the rule table, with each rule's state, and the rule count into
// index.html as it serves it, so that a slow browser shows the rules before
// its scripts have run and asked the API for them. The scripts then take
// the table over: they fill these very rows again (app.js's fillRow), so the
// rows are written cell for cell as the scripts write them, in English, the
// page's language. Every value is written as escaped text.
//
// index.html marks the places: the rows replace what lies between
// kFirstRowsStart and kFirstRowsEnd (a "Loading…" row, kept when the host
// does not fill them), and the count text goes right after kFirstCount.
#ifndef QARN_HOST_FIRST_VIEW_H
#define QARN_HOST_FIRST_VIEW_H

#include <json/value.h>

#include <cstddef>
#include <string>

namespace qarnhost {

extern const char kFirstRowsStart[];
extern const char kFirstRowsEnd[];
extern const char kFirstCount[];
constexpr size_t kFirstViewRows = 15;  // the page's PAGE_SIZE (app.js)

// Whether `page` has the three markers (the rows' end after their start).
bool HasFirstViewMarkers(const std::string& page);

// `page` with the first kFirstViewRows rules of `list` (the data of the rule
// API's "list" answer, in the store's order) drawn with their state from
// `status` (the data of the runtime view's "status" answer), and the count.
// `now` (Unix seconds) is what "12s ago" counts from. `page` as it is when
// a marker is missing or either answer is not of its documented shape.
std::string FirstView(const std::string& page, const Json::Value& list, const Json::Value& status,
                      long long now);

// `text` as HTML text or a quoted attribute value: & < > " ' as references.
std::string EscapeHtml(const std::string& text);

}  // namespace qarnhost

#endif
