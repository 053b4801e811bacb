// The live view's page: the server's stream of rows and state (server-sent
// events) drawn with uPlot. Scalars are drawn over passes (period as marked
// spans, as the trace's pictures do), a routine's statics of the second
// core (background::...) over that core's instructions, arrays as they are
// now. Every request carries the token the page was opened with.
"use strict";

const token = document.body.dataset.token;
const KEEP_ROWS = 20000;   // rows kept at most, the oldest go

const $ = (id) => document.getElementById(id);
const api = (path) => path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token);

let columns = [];          // as the server sent them: {name, type, array, count}
let scalars = [];          // indices into a row's values, per scalar column
let rows = { pass: [], i0: [], i1: [], values: [] };  // values[k]: the k-th scalar column
let charts = { series: [], arrays: [], counters: null };
let state = null;
let maxRows = 0;
let readOnly = false;
let lost = 0;
let drawPending = false;

function text(el, s) { el.textContent = s; }

function typeOf(c) { return c.array ? `${c.type}[${c.count}]` : c.type; }
function isCounter(c) { return !c.array && c.name.startsWith("background::"); }
function isPeriod(c) { return !c.array && c.name === "period"; }

// --- choosing variables ---------------------------------------------------

async function loadCatalogue() {
  const res = await fetch(api("/api/variables"));
  if (!res.ok) return;
  const list = await res.json();
  const dl = $("catalogue");
  dl.replaceChildren(...list.map((v) => {
    const o = document.createElement("option");
    o.value = v.name;
    o.label = typeOf(v);
    return o;
  }));
}

$("select-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const res = await fetch(api("/api/select"), { method: "POST", body: $("names").value,
                                                headers: { "Content-Type": "text/plain" } });
  const out = $("select-result");
  out.className = res.ok ? "note" : "note error";
  text(out, res.ok ? "" : await res.text());
});

// --- steering --------------------------------------------------------------

$("set-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const res = await fetch(api("/api/set"), { method: "POST", body: $("set-text").value,
                                             headers: { "Content-Type": "text/plain" } });
  const out = $("set-result");
  out.className = res.ok ? "note" : "note error";
  text(out, (await res.text()).trim());
});

$("watch").addEventListener("click", (e) => {
  const tr = e.target.closest("tr[data-name]");
  if (!tr || readOnly || tr.dataset.array === "1") return;
  $("set-text").value = `${tr.dataset.name}=${tr.dataset.value}`;
  $("set-text").focus();
});

// --- charts ----------------------------------------------------------------

function width(el) { return Math.max(300, el.clientWidth || 600); }

// Dashed lines where period changed, and its value over each span.
function periodMarks(periodIndex) {
  return {
    hooks: {
      draw: [(u) => {
        if (periodIndex < 0) return;
        const xs = u.data[0], all = rows.values[periodIndex];
        if (!xs.length || !all || all.length < xs.length) return;
        const ps = all.slice(all.length - xs.length);
        const ctx = u.ctx;
        ctx.save();
        ctx.strokeStyle = "#d32f2f";
        ctx.fillStyle = "#d32f2f";
        ctx.setLineDash([5, 4]);
        ctx.font = `${12 * devicePixelRatio}px sans-serif`;
        const top = u.bbox.top, bottom = u.bbox.top + u.bbox.height;
        let start = 0;
        for (let i = 1; i <= xs.length; i++) {
          if (i < xs.length && ps[i] === ps[start]) continue;
          const x0 = u.valToPos(xs[start], "x", true), x1 = u.valToPos(xs[i - 1], "x", true);
          if (start > 0) {
            ctx.beginPath();
            ctx.moveTo(x0, top);
            ctx.lineTo(x0, bottom);
            ctx.stroke();
          }
          ctx.fillText(`period ${ps[start]}`, Math.max(u.bbox.left, (x0 + x1) / 2 - 30), top + 14 * devicePixelRatio);
          start = i;
        }
        ctx.restore();
      }],
    },
  };
}

function makeChart(el, title, series, xLabel, plugins) {
  const opts = {
    title, width: width(el), height: series.length > 2 ? 220 : 170,
    scales: { x: { time: false } },
    axes: [{ label: xLabel, space: 110 }, { size: 85 },
           ...series.slice(1).filter((s) => s.scale === "right").map(() => ({ side: 1, scale: "right", size: 60 }))],
    series, plugins: plugins || [],
    legend: { show: series.length > 2, live: false },
    cursor: { show: false },
  };
  const data = series.map(() => []);
  return new uPlot(opts, data, el);
}

function rebuild() {
  for (const c of charts.series) c.destroy();
  for (const c of charts.arrays) c.chart.destroy();
  if (charts.counters) charts.counters.destroy();
  charts = { series: [], arrays: [], counters: null };
  $("series").replaceChildren();
  $("arrays").replaceChildren();
  $("counters").replaceChildren();
  rows = { pass: [], i0: [], i1: [], values: scalars.map(() => []) };

  const periodIndex = scalars.findIndex((ci) => isPeriod(columns[ci]));
  scalars.forEach((ci, k) => {
    const c = columns[ci];
    if (isCounter(c) || isPeriod(c)) return;
    const el = document.createElement("div");
    el.dataset.name = c.name;
    $("series").append(el);
    const chart = makeChart(el, `${c.name} (${c.type})`, [{}, { label: c.name, stroke: "#1565c0", width: 1.5 }],
                            "pass (mcount)", [periodMarks(periodIndex)]);
    chart.valueIndex = k;
    charts.series.push(chart);
  });
  const counters = scalars.map((ci, k) => [columns[ci], k]).filter(([c]) => isCounter(c));
  if (counters.length) {
    const el = $("counters");
    const colours = ["#2e7d32", "#ef6c00", "#6a1b9a", "#00838f"];
    const series = [{}, ...counters.map(([c], n) => ({ label: `${c.name} (${c.type})`, stroke: colours[n % 4], width: 1.5,
                                                       scale: n === 0 ? "y" : "right" }))];
    charts.counters = makeChart(el, "", series, "instructions of core 1");
    charts.counters.valueIndices = counters.map(([, k]) => k);
  }
  columns.forEach((c) => {
    if (!c.array) return;
    const el = document.createElement("div");
    el.dataset.name = c.name;
    $("arrays").append(el);
    const chart = makeChart(el, `${c.name} (${c.type}[${c.count}])`, [{}, { label: c.name, stroke: "#00695c", width: 1.5 }],
                            `${c.name} index`);
    charts.arrays.push({ name: c.name, chart, index: Array.from({ length: c.count }, (_, i) => i), shown: [] });
  });
}

// The rows of the last `passes shown` passes.
function windowStart() {
  const span = Number($("span").value) || 3000;
  const last = rows.pass.length ? rows.pass[rows.pass.length - 1] : 0;
  let i = rows.pass.length;
  while (i > 0 && rows.pass[i - 1] > last - span) i--;
  return i;
}

function draw() {
  drawPending = false;
  const from = windowStart();
  const cut = (a) => (from ? a.slice(from) : a);
  const passes = cut(rows.pass);
  for (const chart of charts.series) chart.setData([passes, cut(rows.values[chart.valueIndex])]);
  if (charts.counters) charts.counters.setData([cut(rows.i1), ...charts.counters.valueIndices.map((k) => cut(rows.values[k]))]);
}
$("span").addEventListener("change", scheduleDraw);

function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(draw);
}

// --- the stream ------------------------------------------------------------

function onColumns(msg) {
  columns = msg.columns;
  readOnly = msg.read_only;
  maxRows = msg.max_rows_per_second;
  scalars = [];
  columns.forEach((c, i) => { if (!c.array) scalars.push(i); });
  $("names").value = columns.map((c) => c.name).join(", ");
  $("set-form").hidden = readOnly;
  if (readOnly) text($("set-result"), "read-only: this live view writes no variable");
  rebuild();
  renderWatch();
}

function onRows(msg) {
  lost = msg.lost;
  for (const r of msg.rows) {
    // A pass count that goes back is a new run (a reset): the charts start
    // again, since their x must grow.
    if (rows.pass.length && r[0] < rows.pass[rows.pass.length - 1]) {
      for (const a of [rows.pass, rows.i0, rows.i1, ...rows.values]) a.length = 0;
    }
    rows.pass.push(r[0]);
    rows.i0.push(r[1]);
    rows.i1.push(r[2]);
    for (let k = 0; k < scalars.length; k++) rows.values[k].push(r[3 + k]);
  }
  const extra = rows.pass.length - KEEP_ROWS;
  if (extra > 0) {
    rows.pass.splice(0, extra);
    rows.i0.splice(0, extra);
    rows.i1.splice(0, extra);
    for (const v of rows.values) v.splice(0, extra);
  }
  scheduleDraw();
}

function renderWatch() {
  const body = $("watch").tBodies[0];
  const values = state && state.values ? new Map(state.values.map((v) => [v.name, v])) : new Map();
  body.replaceChildren(...columns.map((c) => {
    const tr = document.createElement("tr");
    const v = values.get(c.name);
    let shown = "";
    if (v) shown = c.array ? "[" + v.array.slice(0, 12).join(", ") + (c.count > 12 ? ", ..." : "") + "]" : v.text;
    tr.dataset.name = c.name;
    tr.dataset.array = c.array ? "1" : "0";
    tr.dataset.value = v && !c.array ? v.text : "";
    for (const [cls, s] of [["name", c.name], ["type", typeOf(c)], ["value", shown]]) {
      const td = document.createElement("td");
      td.className = cls;
      td.textContent = s;
      tr.append(td);
    }
    return tr;
  }));
}

function renderState() {
  const s = state;
  const run = $("run");
  run.className = "state " + (s.running ? "running" : "halted");
  text(run, s.running ? "running" : "halted");
  const body = $("cores").tBodies[0];
  body.replaceChildren(...s.cores.map((c) => {
    const tr = document.createElement("tr");
    const cells = [c.core, !c.started ? "held at reset" : c.running ? "running" : "halted", c.pc, c.routine || "?",
                   c.instructions.toLocaleString("en"), c.core === 0 && s.pass >= 0 ? s.pass : ""];
    for (const x of cells) {
      const td = document.createElement("td");
      td.textContent = String(x);
      tr.append(td);
    }
    return tr;
  }));
  text($("where"), s.pass >= 0 ? `pass ${s.pass}` : "");
  text($("counters-note"), s.cores[1] && !s.cores[1].started
    ? "Core 1 is held at reset (--secondary, or `monitor start-secondary` in gdb, starts it)." : "");
  text($("decimation"), `Decimated: 1 row in every ${s.stride} passes (at most ${maxRows} rows/s to this page); ` +
       `${Math.round(s.passes_per_second).toLocaleString("en")} passes/s, ${Math.round(s.rows_per_second)} rows/s` +
       (s.held_back ? `, ${s.held_back} rows held back by the limit` : "") + (lost ? `, ${lost} rows lost by a slow page` : "") + ".");
  $("writes").replaceChildren(...s.writes.map((w) => {
    const li = document.createElement("li");
    li.textContent = w;
    return li;
  }));
  if (s.values) {
    const byName = new Map(s.values.map((v) => [v.name, v]));
    for (const a of charts.arrays) {
      const v = byName.get(a.name);
      if (!v) continue;
      a.shown = v.array;
      a.chart.setData([a.index, v.array]);
    }
  }
  renderWatch();
}

function connect() {
  const es = new EventSource(api("/api/events"));
  es.addEventListener("columns", (e) => onColumns(JSON.parse(e.data)));
  es.addEventListener("rows", (e) => onRows(JSON.parse(e.data)));
  es.addEventListener("state", (e) => {
    state = JSON.parse(e.data);
    renderState();
  });
  es.addEventListener("error", () => {
    const run = $("run");
    run.className = "state";
    text(run, "no connection to the simulator");
  });
}

// What the page shows, for the browser test: a scalar's series, an array's
// element as last drawn, the watch table's text.
window.liveView = {
  series: (name) => {
    const k = scalars.findIndex((ci) => columns[ci].name === name);
    return k < 0 ? null : { pass: rows.pass.slice(), values: rows.values[k].slice() };
  },
  element: (name, i) => {
    const a = charts.arrays.find((x) => x.name === name);
    return a && i < a.shown.length ? a.shown[i] : null;
  },
  watched: (name) => {
    const tr = [...$("watch").tBodies[0].rows].find((r) => r.dataset.name === name);
    return tr ? tr.cells[2].textContent : null;
  },
  pass: () => (state ? state.pass : null),
};

window.addEventListener("resize", () => {
  for (const c of charts.series) c.setSize({ width: width(c.root.parentElement), height: 180 });
});

loadCatalogue();
connect();
