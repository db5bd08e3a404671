// The admin page's traffic drawings, kept apart from app.js: each rule's
// current rate (messages a second over the last minute) with a sparkline of
// its last hour beside its received count, and a larger plot of received,
// failed, dropped and refused messages in the messages view. All of it comes
// from the runtime view's "history" (counts per 10-second step, oldest
// first, the step under way last), drawn here as SVG in the page's own
// colours (charts.css, light and dark) and named for screen readers.
//
// app.js calls two hooks: qarnCharts.row(cell, name) each time it fills a
// rule's received cell (the drawing stays the cell's last child), and qarnCharts.plot(name, before) each time the
// messages view of a rule is read. Requests go through app.js's callApi (the
// token and time-out included), one at a time, and only for rows on screen
// (or near it), found by an observer rather than by measuring each row as it
// is filled, which would lay the table out once a row.
'use strict';

(() => {
  const STEP_S = 10;
  const STEPS = 360;             // an hour
  const RATE_STEPS = 6;          // the last minute
  const FRESH_MS = STEP_S * 1000; // a history is asked for again after a step
  const SVG = 'http://www.w3.org/2000/svg';
  const SERIES = ['received', 'failed', 'dropped', 'refused'];

  // Numbers are written by app.js's formatters, when first drawn.
  const counts = { format: (n) => numbers.format(n) };
  const rates = { format: (n) => units.format(n) };

  const WORDS = {
    rate: '{rate}/s',
    rateTitle: 'Messages a second over the last minute',
    noRate: '–/s',
    spark: 'Received in the last hour: {total} messages, at most {peak} in 10 seconds',
    sparkNone: 'No traffic history yet',
    plot: 'Messages per 10 seconds over the last hour: received {received}, failed {failed}, ' +
          'dropped {dropped}, refused {refused}',
    plotTitle: 'The last hour, per 10 seconds',
    hourAgo: '60 min ago',
    now: 'now',
    received: 'Received', failed: 'Not written', dropped: 'Dropped', refused: 'Refused',
  };

  function words(key, vars = {}) {
    return WORDS[key].replace(/\{(\w+)\}/g, (whole, name) => (name in vars ? vars[name] : whole));
  }

  const histories = new Map(); // name -> { at, data }
  const queue = [];            // names waiting for their history
  let asking = false;

  function sum(list) {
    return list.reduce((a, b) => a + b, 0);
  }

  // Messages a second over the last minute, from the ended steps; null
  // before one has ended.
  function rateOf(data) {
    const ended = data.received.slice(0, -1).slice(-RATE_STEPS);
    return ended.length ? sum(ended) / (ended.length * STEP_S) : null;
  }

  // One request at a time, each sent while the page is idle (app.js's
  // whenIdle).
  function askNext() {
    if (asking || queue.length === 0) return;
    asking = true;
    whenIdle(askFirst);
  }

  async function askFirst() {
    const name = queue.shift();
    if (name === undefined) {
      asking = false;
      return;
    }
    try {
      const answer = await callApi(RUNTIME_API, 'history', { name });
      if (answer.success) histories.set(name, { at: Date.now(), data: answer.data });
      else histories.set(name, { at: Date.now(), data: null });
      redraw(name);
    } catch (e) {
      // Not connected: app.js says so; the next fill asks again.
      histories.delete(name);
    } finally {
      asking = false;
      askNext();
    }
  }

  function want(name) {
    const known = histories.get(name);
    if ((known && Date.now() - known.at < FRESH_MS) || queue.includes(name)) return;
    if (known) known.at = Date.now();  // one request a step, whatever the answer
    queue.push(name);
    askNext();
  }

  function svg(tag, attrs = {}) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    return e;
  }

  // The points of one series, right-aligned on an hour `width` wide,
  // `top` for `peak` and `bottom` for 0.
  function points(list, peak, width, top, bottom) {
    const dx = width / (STEPS - 1);
    const start = STEPS - list.length;
    return list.map((v, i) => {
      const y = peak > 0 ? bottom - (v / peak) * (bottom - top) : bottom;
      return ((start + i) * dx).toFixed(1) + ',' + y.toFixed(1);
    }).join(' ');
  }

  // ---------------------------------------------------------------------------
  // The row: the rate and a sparkline, after the received count.

  // One drawing a received cell, kept in it when its row shows another rule
  // (moving drawings between cells would have the browser build their
  // boxes anew), and the cell each rule is drawn in.
  const cellParts = new WeakMap(); // cell -> { box, rate, spark, line, name }
  const cellOf = new Map();        // name -> cell

  function partsOf(cell) {
    let parts = cellParts.get(cell);
    if (parts) return parts;
    const box = document.createElement('span');
    box.className = 'traffic';
    const rate = document.createElement('span');
    rate.className = 'rate';
    rate.title = words('rateTitle');
    const spark = svg('svg', { class: 'spark', viewBox: '0 0 64 16', role: 'img',
                               'aria-label': words('sparkNone') });
    const line = svg('polyline', { fill: 'none', points: '' });
    spark.append(line);
    box.append(rate, spark);
    parts = { box, rate, spark, line, name: null };
    cellParts.set(cell, parts);
    return parts;
  }

  // Sets only what changed, so that a row at rest is not laid out again.
  function set(element, attribute, value) {
    if (element.getAttribute(attribute) !== value) element.setAttribute(attribute, value);
  }

  function drawRow(name) {
    const cell = cellOf.get(name);
    const parts = cell && cellParts.get(cell);
    if (!parts || parts.name !== name) return;
    const known = histories.get(name);
    const data = known && known.data;
    let rate = words('noRate');
    let label = words('sparkNone');
    let line = '';
    if (data && data.received.length > 0) {
      const perSecond = rateOf(data);
      if (perSecond !== null) rate = words('rate', { rate: rates.format(perSecond) });
      const peak = Math.max(...data.received);
      line = points(data.received, peak, 64, 1.5, 14.5);
      label = words('spark', { total: counts.format(sum(data.received)), peak: counts.format(peak) });
    }
    if (parts.rate.textContent !== rate) parts.rate.textContent = rate;
    set(parts.spark, 'aria-label', label);
    set(parts.line, 'points', line);
  }

  // The received cells on screen or within a window's height of it, as an
  // observer reports them after each layout. A cell stays in place when its
  // row is filled with another rule.
  const nearScreen = new Set();
  const watched = new WeakSet();
  const watcher = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      const cell = entry.target;
      if (!cell.isConnected) {
        watcher.unobserve(cell);
        watched.delete(cell);
        nearScreen.delete(cell);
      } else if (entry.isIntersecting) {
        nearScreen.add(cell);
        const name = cell.closest('tr').dataset.name;
        if (name !== undefined) want(name);
      } else {
        nearScreen.delete(cell);
      }
    }
  }, { rootMargin: '100% 0px' });

  function row(cell, name) {
    const parts = partsOf(cell);
    if (parts.box.parentNode !== cell) cell.append(parts.box);
    if (parts.name !== null && cellOf.get(parts.name) === cell) cellOf.delete(parts.name);
    parts.name = name;
    cellOf.set(name, cell);
    drawRow(name);
    if (!watched.has(cell)) {
      watched.add(cell);
      watcher.observe(cell);
    } else if (nearScreen.has(cell)) {
      want(name);
    }
  }

  // ---------------------------------------------------------------------------
  // The messages view: the four series over the hour.

  const W = 600, H = 150, TOP = 14, BOTTOM = 128;
  let plotBox = null;
  let plotOf = null;

  function makePlot(before) {
    plotBox = document.createElement('figure');
    plotBox.className = 'traffic-plot';
    const chart = svg('svg', { viewBox: '0 0 ' + W + ' ' + H, role: 'img' });
    chart.append(svg('line', { class: 'axis', x1: 0, y1: BOTTOM, x2: W, y2: BOTTOM }));
    chart.append(svg('line', { class: 'grid', x1: 0, y1: TOP, x2: W, y2: TOP }));
    for (const s of SERIES) chart.append(svg('polyline', { class: 'series ' + s, fill: 'none', 'data-series': s }));
    const peak = svg('text', { class: 'peak', x: 4, y: TOP - 3 });
    const from = svg('text', { x: 0, y: H - 4 });
    from.textContent = words('hourAgo');
    const to = svg('text', { x: W, y: H - 4, 'text-anchor': 'end' });
    to.textContent = words('now');
    chart.append(peak, from, to);
    const caption = document.createElement('figcaption');
    const title = document.createElement('span');
    title.className = 'plot-title';
    title.textContent = words('plotTitle');
    const legend = document.createElement('ul');
    legend.className = 'legend';
    for (const s of SERIES) {
      const item = document.createElement('li');
      item.className = s;
      item.dataset.series = s;
      legend.append(item);
    }
    caption.append(title, legend);
    plotBox.append(chart, caption);
    before.parentNode.insertBefore(plotBox, before);
  }

  function drawPlot() {
    if (!plotBox || plotOf === null) return;
    const known = histories.get(plotOf);
    const data = known && known.data;
    const chart = plotBox.querySelector('svg');
    const totals = {};
    let peak = 0;
    for (const s of SERIES) {
      const list = data && data[s] ? data[s] : [];
      totals[s] = sum(list);
      peak = Math.max(peak, ...list);
    }
    for (const s of SERIES) {
      const list = data && data[s] ? data[s] : [];
      chart.querySelector('[data-series="' + s + '"]').setAttribute('points', points(list, peak, W, TOP, BOTTOM));
      plotBox.querySelector('li[data-series="' + s + '"]').textContent =
        WORDS[s] + ' ' + counts.format(totals[s]);
    }
    chart.querySelector('.peak').textContent = counts.format(peak);
    const named = {};
    for (const s of SERIES) named[s] = counts.format(totals[s]);
    chart.setAttribute('aria-label', words('plot', named));
  }

  function plot(name, before) {
    if (!plotBox) makePlot(before);
    if (plotOf !== name) {
      plotOf = name;
      drawPlot();
    }
    // Asked for first, ahead of the rows.
    const known = histories.get(name);
    if (!known || Date.now() - known.at >= FRESH_MS) {
      const waiting = queue.indexOf(name);
      if (waiting >= 0) queue.splice(waiting, 1);
      if (known) known.at = Date.now();
      queue.unshift(name);
      askNext();
    }
  }

  function redraw(name) {
    drawRow(name);
    if (name === plotOf) drawPlot();
  }

  window.qarnCharts = { row, plot };
})();
