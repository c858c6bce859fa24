// The report page: lanes drawn on Canvas by kind of data on one shared time axis. Everything
// it shows is in the page (the data as JSON, the audio as base64); nothing is fetched.
(function () {
  'use strict';

  const data = JSON.parse(document.getElementById('mirl-data').textContent);
  const duration = Math.max(data.input.duration || 0, 1e-3);
  const view = { t0: 0, t1: duration };
  const minSpan = Math.min(duration, 1e-3);
  const hover = { t: null, lane: null, y: null };
  let playTime = 0;
  let selection = null; // [t0, t1] while a range is dragged

  // ---- numbers and times

  function fmt(v) {
    if (v === null || v === undefined || Number.isNaN(v)) return '-';
    if (v === 0) return '0';
    return String(Number(v.toPrecision(6)));
  }
  function clock(t, decimals) {
    const sign = t < 0 ? '-' : '';
    t = Math.abs(t);
    const h = Math.floor(t / 3600), m = Math.floor(t / 60) % 60, s = t - Math.floor(t / 60) * 60;
    const ss = s.toFixed(decimals).padStart(decimals ? decimals + 3 : 2, '0');
    return sign + (h ? h + ':' + String(m).padStart(2, '0') : String(m)) + ':' + ss;
  }
  function niceStep(span, count) {
    const raw = span / Math.max(1, count);
    const p = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
    return 10 * p;
  }
  function withUnit(text, unit) { return unit ? text + ' ' + unit : text; }

  function bytes(b64) {
    const s = atob(b64);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; ++i) out[i] = s.charCodeAt(i);
    return out;
  }
  const f32 = (b64) => new Float32Array(bytes(b64).buffer);
  const f64 = (b64) => new Float64Array(bytes(b64).buffer);

  // ---- series: times and levels of decimation, decoded when first drawn

  function Series(j) {
    this.j = j;
    this.n = j.n;
    this.levels = [];
    if (j.times) {
      this.times = f64(j.times);
      this.spacing = this.n > 1 ? (this.times[this.n - 1] - this.times[0]) / (this.n - 1) : duration;
    } else {
      this.t0 = j.t0; this.w = j.w;
      this.spacing = j.w;
    }
    if (!(this.spacing > 0)) this.spacing = duration;
  }
  Series.prototype.time = function (i) { return this.times ? this.times[i] : this.t0 + i * this.w; };
  // The end of entry i: the next entry's time, the last one a spacing on.
  Series.prototype.end = function (i) { return i + 1 < this.n ? this.time(i + 1) : this.time(i) + this.spacing; };
  // The last entry at or before t; -1 before the first.
  Series.prototype.indexAt = function (t) {
    if (this.n === 0 || t < this.time(0)) return -1;
    if (!this.times) return Math.min(this.n - 1, Math.floor((t - this.t0) / this.w + 1e-9));
    let lo = 0, hi = this.n - 1;
    while (lo < hi) { const mid = (lo + hi + 1) >> 1; if (this.times[mid] <= t) lo = mid; else hi = mid - 1; }
    return lo;
  };
  Series.prototype.level = function (k) {
    k = Math.max(0, Math.min(k, this.j.levels.length - 1));
    if (!this.levels[k]) {
      const L = this.j.levels[k], out = { k: k };
      if (L.v !== undefined) { out.lo = out.hi = f32(L.v); }
      if (L.lo !== undefined) { out.lo = f32(L.lo); out.hi = f32(L.hi); }
      if (this.j.values) {
        // A grid: the finest level from its values, each coarser one the mean of each pair of
        // the next finer one's columns.
        const rows = this.j.rows;
        out.values = k === 0 ? gridValues(this.j.values, rows) : halve(this.level(k - 1).values, rows, L.n);
        out.n = L.n;
      }
      this.levels[k] = out;
    }
    return this.levels[k];
  };
  // A grid level's colours, made when it is first drawn.
  Series.prototype.colours = function (L) {
    if (!L.q) L.q = colours(L.values, this.j.rows, this.j.scale);
    return L.q;
  };
  // The coarsest level whose entries are no wider than `secondsPerPixel`.
  Series.prototype.levelFor = function (secondsPerPixel) {
    const k = Math.floor(Math.log2(Math.max(1, secondsPerPixel / this.spacing)));
    return this.level(k);
  };

  // ---- heat maps: values and colours

  // The finest level's values, from two bytes each (Report.cpp's exactValues): per row linear
  // between its smallest and largest value, or logarithmic; NaN for none.
  function gridValues(e, rows) {
    const codes = new Uint16Array(bytes(e.codes).buffer), out = new Float32Array(codes.length);
    const base = new Float64Array(rows), step = new Float64Array(rows);
    for (let r = 0; r < rows; ++r) { base[r] = e.lo[r]; step[r] = (e.hi[r] - e.lo[r]) / (e.log ? 65533 : 65534); }
    for (let k = 0, r = 0; k < codes.length; ++k, r = r + 1 === rows ? 0 : r + 1) {
      const c = codes[k];
      if (c === 0) out[k] = NaN;
      else if (!e.log) out[k] = base[r] + (c - 1) * step[r];
      else out[k] = c === 1 ? 0 : Math.exp(base[r] + (c - 2) * step[r]);
    }
    return out;
  }

  // n columns of rows values, each the mean of two of finer's (NaN counts as absent).
  function halve(finer, rows, n) {
    const out = new Float32Array(n * rows), columns = finer.length / rows;
    for (let k = 0; k < n; ++k) {
      const a = 2 * k * rows, b = Math.min(2 * k + 1, columns - 1) * rows, o = k * rows;
      for (let r = 0; r < rows; ++r) {
        const x = finer[a + r], y = finer[b + r];
        out[o + r] = x !== x ? y : y !== y ? x : 0.5 * (x + y);
      }
    }
    return out;
  }

  // One byte per value, the palette's index: 0 for none, 1 to 255 along the grid's scale
  // (Report.cpp's GridScale): linear between its limits, per row between the row's, or 20 log10
  // of the value between limits in dB (0 and below: the lowest colour).
  function colours(values, rows, sc) {
    const q = new Uint8Array(values.length), lo = new Float64Array(rows), k254 = new Float64Array(rows);
    for (let r = 0; r < rows; ++r) {
      const l = sc.mode === 'rows' ? sc.lo[r] : sc.lo, h = sc.mode === 'rows' ? sc.hi[r] : sc.hi;
      lo[r] = l; k254[r] = 254 / (h - l);
    }
    const db = sc.mode === 'db';
    for (let k = 0, r = 0; k < values.length; ++k, r = r + 1 === rows ? 0 : r + 1) {
      let x = values[k];
      if (x !== x) continue;
      if (db) x = x > 0 ? 20 * Math.log10(x) : -Infinity;
      const u = (x - lo[r]) * k254[r];
      q[k] = 1 + Math.round(u < 0 ? 0 : u > 254 ? 254 : u);
    }
    return q;
  }

  const scaleName = { db: 'dB', rows: 'per row', linear: 'linear' };

  // The colour bar under a heat map's name: the palette, its limits and unit, and how the
  // colours are chosen. A per-row scale shows the limits of the row under the pointer.
  function scaleBar(lane) {
    const sc = lane.j.series.scale, el = document.createElement('div');
    el.className = 'scale';
    const bar = document.createElement('div');
    bar.className = 'bar';
    bar.style.background = 'linear-gradient(to right, ' + stops.map((c) => 'rgb(' + c.join(',') + ')').join(', ') + ')';
    const limits = document.createElement('div');
    limits.className = 'limits';
    const lo = document.createElement('span'), mid = document.createElement('span'), hi = document.createElement('span');
    limits.append(lo, mid, hi);
    el.append(bar, limits);
    const unit = sc.mode === 'db' ? 'dB' : lane.j.unit;
    const pct = sc.percentiles ? sc.percentiles[0] + 'th\u2013' + sc.percentiles[1] + 'th percentile' : 'range';
    el.title = sc.mode === 'db' ? 'Colours: 20 log10 of the value, from its ' + pct + ' (at most 80 dB)'
      : sc.mode === 'rows' ? 'Colours: each row from its own ' + pct + ' (the rows\u2019 ranges differ too much for one scale)'
        : 'Colours: linear, one scale for every row, from the ' + pct + ' of all values' + (/dB|^LU/.test(lane.j.unit || '') ? ' (at most 80 dB)' : '');
    lane.showScale = (row) => {
      if (sc.mode === 'rows') {
        const r = row === null || row === undefined ? null : row;
        lo.textContent = r === null ? '' : withUnit(fmt(Number(sc.lo[r].toPrecision(3))), unit);
        hi.textContent = r === null ? '' : fmt(Number(sc.hi[r].toPrecision(3)));
        mid.textContent = r === null ? 'each row its own' : (lane.j.rowNames ? lane.j.rowNames[r] : r);
      } else {
        lo.textContent = withUnit(fmt(Number(sc.lo.toPrecision(3))), unit);
        hi.textContent = fmt(Number(sc.hi.toPrecision(3)));
        mid.textContent = scaleName[sc.mode];
      }
    };
    lane.showScale(null);
    return el;
  }

  // ---- colours

  const stops = [[13, 8, 135], [126, 3, 168], [204, 71, 120], [248, 149, 64], [240, 249, 33]];
  const palette = new Uint8Array(256 * 3);
  for (let q = 1; q < 256; ++q) {
    const u = (q - 1) / 254 * (stops.length - 1), a = Math.min(stops.length - 2, Math.floor(u)), f = u - a;
    for (let c = 0; c < 3; ++c) palette[q * 3 + c] = Math.round(stops[a][c] + f * (stops[a + 1][c] - stops[a][c]));
  }
  palette[0] = palette[1] = palette[2] = 255;

  // ---- lanes

  const lanesEl = document.getElementById('lanes');
  const lanes = [];

  function laneHeight(j) {
    switch (j.kind) {
      case 'grid': return Math.max(96, Math.min(220, (j.series ? j.series.rows : 12) * 14));
      case 'wave': return 90;
      case 'curve': return 90;
      case 'regions': return 80;
      case 'value': return 44;
      default: return 56;
    }
  }

  function makeLane(j, index) {
    const el = document.createElement('div');
    el.className = 'lane' + (j.kind === 'axis' ? ' axis' : '');
    el.dataset.kind = j.kind;
    el.dataset.id = j.plugin ? j.plugin + ':' + j.output : j.output;
    const label = document.createElement('div');
    label.className = 'lane-label';
    const name = document.createElement('div');
    name.className = 'name';
    name.textContent = j.name;
    name.title = j.plugin ? j.plugin + ':' + j.output : j.name;
    const meta = document.createElement('div');
    meta.className = 'meta';
    const bits = [];
    if (j.plugin) bits.push(j.plugin);
    if (j.kind !== 'axis') bits.push(kindName[j.kind]);
    if (j.unit && j.kind !== 'axis') bits.push(j.unit);
    if (j.count !== undefined && j.kind !== 'value') bits.push(j.count + ' features');
    meta.textContent = bits.join(' \u00b7 ');
    const value = document.createElement('div');
    value.className = 'value';
    label.append(name, meta, value);
    const canvas = document.createElement('canvas');
    el.append(label, canvas);
    lanesEl.append(el);
    const lane = { j: j, el: el, canvas: canvas, value: value, height: j.kind === 'axis' ? 28 : laneHeight(j), index: index };
    if (j.series) lane.series = new Series(j.series);
    if (j.points) lane.points = j.points;
    if (j.kind === 'grid' && j.series) {
      el.dataset.scale = j.series.scale.mode;
      label.append(scaleBar(lane));
    }
    lane.range = yRange(lane);
    return lane;
  }

  const kindName = { wave: 'waveform', curve: 'curve', grid: 'heat map', instants: 'instants', regions: 'regions', labels: 'labels', value: 'single value' };

  // The value range drawn: the descriptor's extents when the data lies within them, else the data's.
  function yRange(lane) {
    const j = lane.j;
    let lo = null, hi = null;
    if (j.series && j.series.min !== undefined) { lo = j.series.min; hi = j.series.max; }
    if (j.points && j.points.v) {
      for (const v of j.points.v) if (v.length && v[0] !== null) { lo = lo === null ? v[0] : Math.min(lo, v[0]); hi = hi === null ? v[0] : Math.max(hi, v[0]); }
    }
    if (j.extent && (lo === null || (lo >= j.extent[0] && hi <= j.extent[1]))) { lo = j.extent[0]; hi = j.extent[1]; }
    if (lo === null) { lo = 0; hi = 1; }
    if (!(hi > lo)) { const d = Math.abs(lo) * 0.1 || 1; lo -= d; hi += d; }
    else if (!j.extent || j.kind === 'regions') { const pad = (hi - lo) * 0.06; lo -= pad; hi += pad; }
    return [lo, hi];
  }

  // ---- drawing

  let width = 0; // CSS pixels of every lane's canvas
  const dpr = Math.max(1, window.devicePixelRatio || 1);

  function xOf(t) { return (t - view.t0) / (view.t1 - view.t0) * width; }
  function tOf(x) { return view.t0 + x / width * (view.t1 - view.t0); }

  function resize() {
    for (const lane of lanes) {
      const w = lane.canvas.clientWidth;
      width = w;
      lane.canvas.width = Math.round(w * dpr);
      lane.canvas.height = Math.round(lane.height * dpr);
      lane.canvas.style.height = lane.height + 'px';
    }
    draw();
  }

  let pending = false;
  function draw() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; drawNow(); });
  }

  function drawNow() {
    for (const lane of lanes) {
      const ctx = lane.canvas.getContext('2d');
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, lane.canvas.width, lane.canvas.height);
      if (lane.j.kind === 'grid') drawGrid(lane, ctx);
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      const h = lane.height;
      switch (lane.j.kind) {
        case 'axis': drawAxis(ctx, h); break;
        case 'wave': case 'curve': drawCurve(lane, ctx, h); break;
        case 'grid': drawRowNames(lane, ctx, h); break;
        case 'instants': drawInstants(lane, ctx, h); break;
        case 'regions': drawRegions(lane, ctx, h); break;
        case 'labels': drawLabels(lane, ctx, h); break;
        case 'value': drawValue(lane, ctx, h); break;
      }
      if (lane.j.kind !== 'axis' && lane.j.kind !== 'grid' && lane.j.kind !== 'value') drawYTicks(lane, ctx, h);
      drawOverlay(ctx, h);
      lane.el.dataset.t0 = view.t0;
      lane.el.dataset.t1 = view.t1;
    }
    document.getElementById('range').textContent = clock(view.t0, 3) + ' \u2013 ' + clock(view.t1, 3);
    document.body.dataset.t0 = view.t0;
    document.body.dataset.t1 = view.t1;
  }

  function drawOverlay(ctx, h) {
    if (selection) {
      const a = xOf(Math.min(selection[0], selection[1])), b = xOf(Math.max(selection[0], selection[1]));
      ctx.fillStyle = 'rgba(31,111,235,0.15)';
      ctx.fillRect(a, 0, b - a, h);
    }
    const px = xOf(playTime);
    if (px >= 0 && px <= width) {
      ctx.fillStyle = '#e5534b';
      ctx.fillRect(Math.round(px) - 1, 0, 2, h);
    }
    if (hover.t !== null) {
      const x = Math.round(xOf(hover.t)) + 0.5;
      ctx.strokeStyle = 'rgba(0,0,0,0.55)';
      ctx.lineWidth = 1;
      ctx.beginPath(); ctx.moveTo(x, 0); ctx.lineTo(x, h); ctx.stroke();
    }
  }

  function drawAxis(ctx, h) {
    const span = view.t1 - view.t0;
    const step = niceStep(span, Math.max(2, width / 110));
    const decimals = Math.max(0, Math.min(6, -Math.floor(Math.log10(step))));
    ctx.fillStyle = '#1d2430';
    ctx.strokeStyle = '#9aa1ad';
    ctx.font = '11px system-ui, sans-serif';
    ctx.textBaseline = 'top';
    for (let t = Math.ceil(view.t0 / step) * step; t <= view.t1; t += step) {
      const x = Math.round(xOf(t)) + 0.5;
      ctx.beginPath(); ctx.moveTo(x, h - 8); ctx.lineTo(x, h); ctx.stroke();
      ctx.fillText(clock(t, decimals), x + 3, 4);
    }
    ctx.fillStyle = '#6b7383';
    ctx.textAlign = 'right';
    ctx.fillText('time (m:s)', width - 4, 15);
    ctx.textAlign = 'left';
  }

  function yOf(lane, v, h) {
    const r = lane.range;
    return h - 4 - (v - r[0]) / (r[1] - r[0]) * (h - 8);
  }

  function drawYTicks(lane, ctx, h) {
    if (lane.j.kind === 'instants' || lane.j.kind === 'labels' || (lane.j.kind === 'regions' && !lane.points.v)) return;
    const r = lane.range, step = niceStep(r[1] - r[0], Math.max(2, Math.floor(h / 28)));
    ctx.font = '10px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    ctx.strokeStyle = 'rgba(0,0,0,0.08)';
    for (let v = Math.ceil(r[0] / step) * step; v <= r[1] + 1e-9 * step; v += step) {
      const y = Math.round(yOf(lane, v, h)) + 0.5;
      if (y < 6 || y > h - 4) continue;
      ctx.beginPath(); ctx.moveTo(0, y); ctx.lineTo(width, y); ctx.stroke();
      const text = withUnit(fmt(Math.abs(v) < step * 1e-6 ? 0 : v), lane.j.unit);
      const tw = ctx.measureText(text).width;
      ctx.fillStyle = 'rgba(255,255,255,0.8)';
      ctx.fillRect(1, y - 6, tw + 4, 12);
      ctx.fillStyle = '#4a5160';
      ctx.fillText(text, 3, y);
    }
  }

  function visibleRange(s, k) {
    const a = Math.max(0, s.indexAt(view.t0)) >> k;
    const last = s.indexAt(view.t1);
    const b = last < 0 ? -1 : Math.min((s.n - 1) >> k, (last >> k) + 1);
    return [Math.max(0, a), b];
  }

  function drawCurve(lane, ctx, h) {
    const s = lane.series;
    if (!s || s.n === 0) return;
    const spp = (view.t1 - view.t0) / width;
    const L = s.levelFor(spp), k = L.k, span = 1 << k;
    const [a, b] = visibleRange(s, k);
    const wave = lane.j.kind === 'wave';
    ctx.strokeStyle = wave ? '#3b6fb6' : '#1f6feb';
    ctx.fillStyle = ctx.strokeStyle;
    ctx.lineWidth = wave ? 1 : 1.5;
    ctx.beginPath();
    let open = false;
    for (let j = a; j <= b; ++j) {
      const lo = L.lo[j], hi = L.hi[j];
      if (Number.isNaN(lo)) { open = false; continue; }
      const t0 = s.time(j * span), t1 = s.end(Math.min(s.n, (j + 1) * span) - 1);
      let x = xOf(k === 0 && !wave ? t0 : (t0 + t1) / 2);
      if (wave) {
        const x0 = xOf(t0), x1 = Math.max(x0 + 1, xOf(t1));
        ctx.rect(x0, yOf(lane, hi, h), x1 - x0, Math.max(1, yOf(lane, lo, h) - yOf(lane, hi, h)));
        continue;
      }
      if (!open) { ctx.moveTo(x, yOf(lane, lo, h)); open = true; } else ctx.lineTo(x, yOf(lane, lo, h));
      if (hi !== lo) ctx.lineTo(x, yOf(lane, hi, h));
    }
    if (wave) ctx.fill(); else ctx.stroke();
  }

  function drawGrid(lane, ctx) {
    const s = lane.series;
    if (!s || s.n === 0) return;
    const W = lane.canvas.width, H = lane.canvas.height, rows = s.j.rows;
    // A lane with no room (a window being resized to nothing) has nothing to draw.
    if (W < 1 || H < 1) return;
    const spp = (view.t1 - view.t0) / (W || 1);
    const L = s.levelFor(spp), k = L.k, q = s.colours(L);
    const image = ctx.createImageData(W, H), px = image.data;
    const rowOf = new Int32Array(H);
    for (let y = 0; y < H; ++y) rowOf[y] = Math.min(rows - 1, Math.floor((H - 1 - y) / H * rows));
    const lastEnd = s.end(s.n - 1);
    for (let x = 0; x < W; ++x) {
      const t = view.t0 + (x + 0.5) * spp;
      const i = s.indexAt(t);
      if (i < 0 || t >= lastEnd) continue;
      const col = (i >> k) * rows;
      for (let y = 0; y < H; ++y) {
        const v = q[col + rowOf[y]], o = (y * W + x) * 4;
        px[o] = palette[v * 3]; px[o + 1] = palette[v * 3 + 1]; px[o + 2] = palette[v * 3 + 2]; px[o + 3] = 255;
      }
    }
    ctx.putImageData(image, 0, 0);
  }

  function drawRowNames(lane, ctx, h) {
    const names = lane.j.rowNames || [], rows = names.length;
    if (!rows) return;
    const every = Math.max(1, Math.ceil(rows * 13 / h));
    ctx.font = '10px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    for (let r = 0; r < rows; r += every) {
      const y = h - (r + 0.5) * h / rows;
      const tw = ctx.measureText(names[r]).width;
      ctx.fillStyle = 'rgba(255,255,255,0.75)';
      ctx.fillRect(1, y - 6, tw + 4, 12);
      ctx.fillStyle = '#1d2430';
      ctx.fillText(names[r], 3, y);
    }
  }

  function pointsInView(p) {
    let a = 0, b = p.t.length;
    while (a < b) { const m = (a + b) >> 1; if (p.t[m] < view.t0 - maxDuration(p)) a = m + 1; else b = m; }
    return a;
  }
  function maxDuration(p) {
    if (p._maxD === undefined) { p._maxD = 0; if (p.d) for (const d of p.d) if (d > p._maxD) p._maxD = d; }
    return p._maxD;
  }

  function drawInstants(lane, ctx, h) {
    const p = lane.points;
    ctx.strokeStyle = '#2a7a3b';
    ctx.lineWidth = 1;
    ctx.beginPath();
    let lastX = -1;
    for (let i = pointsInView(p); i < p.t.length && p.t[i] <= view.t1; ++i) {
      const x = Math.round(xOf(p.t[i])) + 0.5;
      if (x === lastX) continue;
      lastX = x;
      ctx.moveTo(x, 2); ctx.lineTo(x, h - 2);
    }
    ctx.stroke();
    if (p.l) drawTexts(lane, ctx, h, 12);
  }

  function drawRegions(lane, ctx, h) {
    const p = lane.points;
    const withValues = !!p.v;
    ctx.font = '10px system-ui, sans-serif';
    ctx.textBaseline = 'bottom';
    for (let i = pointsInView(p); i < p.t.length && p.t[i] <= view.t1; ++i) {
      const x0 = xOf(p.t[i]), x1 = Math.max(x0 + 2, xOf(p.t[i] + (p.d && p.d[i] ? p.d[i] : 0)));
      let y = 4, bh = h - 8;
      if (withValues && p.v[i].length && p.v[i][0] !== null) { y = yOf(lane, p.v[i][0], h) - 3; bh = 6; }
      ctx.fillStyle = i % 2 ? 'rgba(166,94,46,0.85)' : 'rgba(201,120,61,0.85)';
      ctx.fillRect(x0, y, x1 - x0, bh);
      if (p.l && p.l[i] && x1 - x0 > ctx.measureText(p.l[i]).width + 2) {
        ctx.fillStyle = '#1d2430';
        ctx.fillText(p.l[i], x0 + 1, Math.max(11, y - 1));
      }
    }
  }

  function drawTexts(lane, ctx, h, y) {
    const p = lane.points;
    ctx.font = '12px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    let freeFrom = -Infinity;
    for (let i = pointsInView(p); i < p.t.length && p.t[i] <= view.t1; ++i) {
      const text = p.l && p.l[i];
      if (!text) continue;
      const x = xOf(p.t[i]);
      if (x < freeFrom) continue;
      ctx.fillStyle = '#1d2430';
      ctx.fillText(text, x + 3, y);
      freeFrom = x + ctx.measureText(text).width + 10;
    }
  }

  function drawLabels(lane, ctx, h) {
    const p = lane.points;
    ctx.strokeStyle = '#7a4cc2';
    ctx.beginPath();
    for (let i = pointsInView(p); i < p.t.length && p.t[i] <= view.t1; ++i) {
      const x = Math.round(xOf(p.t[i])) + 0.5;
      ctx.moveTo(x, 2); ctx.lineTo(x, h - 2);
    }
    ctx.stroke();
    drawTexts(lane, ctx, h, h / 2);
  }

  function drawValue(lane, ctx, h) {
    const p = lane.points;
    if (p.t.length && p.d && p.d[0]) {
      ctx.fillStyle = '#eef3fc';
      ctx.fillRect(xOf(p.t[0]), 3, xOf(p.t[0] + p.d[0]) - xOf(p.t[0]), h - 6);
    }
    ctx.fillStyle = '#1d2430';
    ctx.font = '600 16px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    ctx.fillText(lane.j.text || '', 8, h / 2);
  }

  // ---- readout

  function readout(lane, t, yFrac) {
    const j = lane.j;
    if (j.kind === 'axis') return '';
    if (j.kind === 'value') return j.text || '';
    if (lane.series) {
      const s = lane.series, i = s.indexAt(t);
      if (i < 0 || t >= s.end(s.n - 1)) return '-';
      if (j.kind === 'grid') {
        // The value in the output's unit, whatever the colours: the bin under the pointer, or
        // the largest when the pointer is in another lane.
        const L = s.level(0), rows = s.j.rows, sc = s.j.scale, vs = L.values;
        let r;
        if (yFrac === null) {
          r = -1;
          for (let x = 0; x < rows; ++x) if (!Number.isNaN(vs[i * rows + x]) && (r < 0 || vs[i * rows + x] > vs[i * rows + r])) r = x;
          if (r < 0) return '-';
        } else r = Math.min(rows - 1, Math.max(0, Math.floor((1 - yFrac) * rows)));
        const v = vs[i * rows + r];
        if (Number.isNaN(v)) return '-';
        let text = (yFrac === null ? 'peak ' : '') + (j.rowNames ? j.rowNames[r] : r) + ': ' + withUnit(fmt(v), j.unit);
        if (sc.mode === 'db') text += ' (' + (v > 0 ? (20 * Math.log10(v)).toFixed(1) : '-\u221e') + ' dB)';
        return text;
      }
      const L = s.level(0);
      if (Number.isNaN(L.lo[i])) return '-';
      if (L.lo[i] === L.hi[i]) return withUnit(fmt(L.lo[i]), j.unit);
      return withUnit(fmt(L.lo[i]) + ' to ' + fmt(L.hi[i]), j.unit);
    }
    const p = lane.points;
    let last = -1;
    for (let i = pointsInView(p); i < p.t.length && p.t[i] <= t; ++i) {
      if (j.kind !== 'regions' || t < p.t[i] + (p.d && p.d[i] ? p.d[i] : 0)) last = i;
    }
    if (j.kind === 'regions') {
      if (last < 0) return '-';
      const bits = [];
      if (p.l && p.l[last]) bits.push(p.l[last]);
      if (p.v && p.v[last].length) bits.push(withUnit(fmt(p.v[last][0]), j.unit));
      return bits.join(' ') || clock(p.t[last], 3);
    }
    if (j.kind === 'labels') return last < 0 ? '-' : p.l[last];
    // Instants: the one under the pointer, else the last before it.
    const near = 4 * (view.t1 - view.t0) / width;
    for (let i = Math.max(0, last); i < p.t.length && p.t[i] <= t + near; ++i) {
      if (Math.abs(p.t[i] - t) <= near) return 'at ' + clock(p.t[i], 3) + (p.l && p.l[i] ? ' ' + p.l[i] : '');
    }
    return last < 0 ? '-' : 'last at ' + clock(p.t[last], 3);
  }

  function updateReadout() {
    const t = hover.t;
    document.getElementById('readout-time').textContent = t === null ? '' : 'pointer at ' + clock(t, 3) + ' (' + t.toFixed(3) + ' s)';
    document.body.dataset.hoverTime = t === null ? '' : t;
    for (const lane of lanes) {
      if (lane.showScale) {
        const rows = lane.j.series.rows;
        lane.showScale(lane === hover.lane && hover.y !== null ? Math.min(rows - 1, Math.max(0, Math.floor((1 - hover.y) * rows))) : null);
      }
      const text = t === null ? '' : readout(lane, t, lane === hover.lane ? hover.y : null);
      lane.value.textContent = text;
      lane.el.dataset.readout = text;
    }
  }

  // ---- zoom and pan: every lane draws the one view

  function setView(t0, t1) {
    let span = Math.max(minSpan, Math.min(duration, t1 - t0));
    t0 = Math.max(0, Math.min(duration - span, t0));
    view.t0 = t0;
    view.t1 = t0 + span;
    draw();
  }
  function zoom(factor, around) {
    if (around === undefined || around === null) around = (view.t0 + view.t1) / 2;
    const span = (view.t1 - view.t0) * factor;
    const f = (around - view.t0) / (view.t1 - view.t0);
    setView(around - f * span, around - f * span + span);
  }
  function pan(fraction) {
    const span = view.t1 - view.t0;
    setView(view.t0 + fraction * span, view.t1 + fraction * span);
  }

  function localX(lane, e) { return e.clientX - lane.canvas.getBoundingClientRect().left; }

  const pointers = new Map();
  let drag = null;

  function attach(lane) {
    const c = lane.canvas;
    c.addEventListener('wheel', (e) => {
      e.preventDefault();
      const dx = e.shiftKey ? e.deltaY || e.deltaX : e.deltaX;
      if (Math.abs(dx) > Math.abs(e.deltaY) || e.shiftKey) pan(dx / Math.max(1, width));
      else zoom(Math.exp(e.deltaY * 0.0015), tOf(localX(lane, e)));
    }, { passive: false });
    c.addEventListener('pointerdown', (e) => {
      c.setPointerCapture(e.pointerId);
      pointers.set(e.pointerId, { x: e.clientX });
      if (pointers.size === 2) {
        const xs = [...pointers.values()].map((p) => p.x);
        drag = { pinch: true, dist: Math.abs(xs[0] - xs[1]) || 1, view: [view.t0, view.t1], left: c.getBoundingClientRect().left, mid: (xs[0] + xs[1]) / 2 };
        selection = null;
        return;
      }
      const t = tOf(localX(lane, e));
      drag = { lane: lane, start: t, x: e.clientX, pan: lane.j.kind === 'axis' || e.button === 1, view: [view.t0, view.t1] };
    });
    c.addEventListener('pointermove', (e) => {
      if (pointers.has(e.pointerId)) pointers.get(e.pointerId).x = e.clientX;
      const rect = c.getBoundingClientRect();
      hover.t = tOf(e.clientX - rect.left);
      hover.lane = lane;
      hover.y = (e.clientY - rect.top) / rect.height;
      if (drag && drag.pinch && pointers.size === 2) {
        const xs = [...pointers.values()].map((p) => p.x);
        const factor = drag.dist / (Math.abs(xs[0] - xs[1]) || 1);
        const span = (drag.view[1] - drag.view[0]) * factor;
        const around = drag.view[0] + (drag.mid - drag.left) / width * (drag.view[1] - drag.view[0]);
        const f = (drag.mid - drag.left) / width;
        setView(around - f * span, around - f * span + span);
      } else if (drag && drag.pan) {
        const dt = (e.clientX - drag.x) / width * (drag.view[1] - drag.view[0]);
        setView(drag.view[0] - dt, drag.view[1] - dt);
      } else if (drag && Math.abs(e.clientX - drag.x) > 3) {
        selection = [drag.start, hover.t];
      }
      updateReadout();
      draw();
    });
    const end = (e) => {
      pointers.delete(e.pointerId);
      if (!drag) return;
      if (drag.pinch) { if (pointers.size === 0) drag = null; return; }
      if (selection && Math.abs(xOf(selection[1]) - xOf(selection[0])) > 3) {
        setView(Math.min(selection[0], selection[1]), Math.max(selection[0], selection[1]));
      } else if (!drag.pan && e.type === 'pointerup') {
        seek(drag.start);
      }
      selection = null;
      drag = null;
      draw();
    };
    c.addEventListener('pointerup', end);
    c.addEventListener('pointercancel', end);
    c.addEventListener('pointerleave', () => { if (!drag) { hover.t = null; hover.lane = null; updateReadout(); draw(); } });
    c.addEventListener('dblclick', () => setView(0, duration));
  }

  document.addEventListener('keydown', (e) => {
    if (e.target && (e.target.tagName === 'INPUT' || e.target.tagName === 'TEXTAREA')) return;
    const around = hover.t;
    if (e.key === '+' || e.key === '=') zoom(0.5, around);
    else if (e.key === '-' || e.key === '_') zoom(2, around);
    else if (e.key === '0') setView(0, duration);
    else if (e.key === 'ArrowLeft') pan(-0.2);
    else if (e.key === 'ArrowRight') pan(0.2);
    else if (e.key === ' ') togglePlay();
    else return;
    e.preventDefault();
  });
  document.getElementById('zoom-in').addEventListener('click', () => zoom(0.5));
  document.getElementById('zoom-out').addEventListener('click', () => zoom(2));
  document.getElementById('zoom-all').addEventListener('click', () => setView(0, duration));

  // ---- playback

  const audio = document.getElementById('audio');
  const playButton = document.getElementById('play');
  let audioReady = false;

  function prepareAudio() {
    if (audioReady) return true;
    const a = data.audio || { mode: 'none' };
    if (a.mode === 'embed') {
      const text = document.getElementById('mirl-audio').textContent.trim();
      if (!text) return false;
      audio.src = URL.createObjectURL(new Blob([bytes(text)], { type: a.mime }));
    } else if (a.mode === 'link') {
      audio.src = a.href;
    } else return false;
    audioReady = true;
    return true;
  }

  function seek(t) {
    playTime = Math.max(0, Math.min(duration, t));
    if (audioReady) audio.currentTime = playTime;
    showClock();
    draw();
  }
  function showClock() {
    document.getElementById('clock').textContent = clock(playTime, 3);
    document.body.dataset.playTime = playTime;
  }
  function togglePlay() {
    if (!prepareAudio()) return;
    if (audio.paused) {
      if (Math.abs(audio.currentTime - playTime) > 0.05) audio.currentTime = playTime;
      audio.play().catch((err) => { playButton.title = 'cannot play: ' + err.message; });
    } else audio.pause();
  }
  function follow() {
    if (audio.paused) return;
    playTime = audio.currentTime;
    // The view moves on by a page when the cursor reaches its right edge.
    if (playTime > view.t1 || playTime < view.t0) {
      const span = view.t1 - view.t0;
      setView(playTime - span * 0.05, playTime + span * 0.95);
    }
    showClock();
    draw();
    requestAnimationFrame(follow);
  }
  audio.addEventListener('play', () => { playButton.innerHTML = '&#10074;&#10074; Pause'; requestAnimationFrame(follow); });
  audio.addEventListener('pause', () => { playButton.innerHTML = '&#9654; Play'; });
  audio.addEventListener('ended', () => { playButton.innerHTML = '&#9654; Play'; });
  playButton.addEventListener('click', togglePlay);
  if (!data.audio || data.audio.mode === 'none') { playButton.disabled = true; playButton.title = 'The report was written without its audio'; }

  // ---- header

  function header() {
    const head = document.getElementById('head');
    const h1 = document.createElement('h1');
    h1.textContent = data.input.name;
    const facts = document.createElement('div');
    facts.className = 'facts';
    facts.textContent = [data.input.durationText + ' (' + data.input.duration.toFixed(3) + ' s)', data.input.rate + ' Hz',
      data.input.channels + (data.input.channels === 1 ? ' channel' : ' channels'),
      data.plugins.length + (data.plugins.length === 1 ? ' plugin' : ' plugins')].join(' \u00b7 ');
    head.append(h1, facts);
    if (data.summary.length) {
      const sum = document.createElement('div');
      sum.className = 'summary';
      for (const [what, text] of data.summary) {
        const f = document.createElement('div');
        f.className = 'figure';
        const b = document.createElement('b'), s = document.createElement('span');
        b.textContent = text; s.textContent = what;
        f.append(b, s);
        sum.append(f);
      }
      head.append(sum);
    }
    const details = document.createElement('details');
    const summary = document.createElement('summary');
    summary.textContent = 'Plugins and parameters';
    const table = document.createElement('table');
    const tr0 = table.insertRow();
    for (const t of ['plugin', 'name', 'step', 'block', 'parameters set', 'library']) { const th = document.createElement('th'); th.textContent = t; tr0.append(th); }
    for (const p of data.plugins) {
      const tr = table.insertRow();
      const params = p.parameters.map((q) => q[0] + '=' + q[1]).join(', ') || 'defaults';
      for (const t of [p.identifier, p.name, p.step, p.block, params, p.library]) tr.insertCell().textContent = t;
    }
    details.append(summary, table);
    head.append(details);
    if (data.links.length) {
      const links = document.createElement('div');
      links.className = 'facts';
      links.append('Full data: ');
      data.links.forEach((l, i) => {
        const a = document.createElement('a');
        a.href = l.href; a.textContent = l.label;
        if (i) links.append(', ');
        links.append(a);
      });
      head.append(links);
    }
  }

  // ---- start

  header();
  lanes.push(makeLane({ kind: 'axis', name: 'Time', output: 'time' }, 0));
  data.lanes.forEach((j, i) => lanes.push(makeLane(j, i + 1)));
  for (const lane of lanes) attach(lane);
  window.addEventListener('resize', resize);
  showClock();
  resize();

  // For tests and the curious: the view, the lanes and a way to set the view.
  window.mirlReport = {
    view: () => ({ t0: view.t0, t1: view.t1 }),
    setView: setView,
    duration: duration,
    lanes: lanes.map((l) => ({ id: l.el.dataset.id, kind: l.j.kind })),
    xOfTime: (t) => xOf(t),
  };
  document.body.dataset.ready = '1';
})();
