'use strict';
// The shared page script: the element tree and its in-place patching, the one
// line to the application, icons, the program mark, controls, the transfer
// list and the height report. Loaded before each page's own script; both
// share the global scope.

// The host's binding: it takes each message as one JSON text.
const HOST_BINDING = 'marquenPost';

function send(message) {
  const post = window[HOST_BINDING];
  if (typeof post === 'function') post(JSON.stringify(message));
}

const SVG_NS = 'http://www.w3.org/2000/svg';
const motionQuery = window.matchMedia('(prefers-reduced-motion: reduce)');
function reducedMotion() {
  return motionQuery.matches;
}

// ---- element descriptions ----

function flatten(list, out) {
  for (const child of list) {
    if (child === null || child === undefined || child === true || child === false) continue;
    if (Array.isArray(child)) flatten(child, out);
    else if (typeof child === 'string' || typeof child === 'number') out.push({ text: String(child) });
    else out.push(child);
  }
  return out;
}

function h(tag, props, ...children) {
  const p = props || {};
  return { tag, props: p, children: flatten(children, []), key: p.key };
}

function sameKind(node, desc) {
  if (desc.tag === undefined) return node.nodeType === Node.TEXT_NODE;
  return node.nodeType === Node.ELEMENT_NODE && node.localName === desc.tag;
}

function setProperty(el, name, value) {
  if (name === 'key' || name === 'ref') return;
  if (name.startsWith('on')) {
    const type = name.slice(2);
    if (!el._handlers) el._handlers = {};
    if (!(type in el._handlers)) {
      el.addEventListener(type, (event) => {
        const handler = el._handlers[type];
        if (handler) handler(event);
      });
    }
    el._handlers[type] = value || null;
    return;
  }
  if (name === 'value') {
    if (el.localName === 'progress') {
      if (value === null || value === undefined) el.removeAttribute('value');
      else el.value = value;
      return;
    }
    const text = value === null || value === undefined ? '' : String(value);
    if (document.activeElement !== el && el.value !== text) el.value = text;
    return;
  }
  if (name === 'class' && !(el instanceof SVGElement)) {
    el.className = value === null || value === undefined || value === false ? '' : String(value);
    return;
  }
  if (name === 'style') {
    // Through the style object: the page's policy refuses style attributes.
    el.style.cssText = value === null || value === undefined || value === false ? '' : String(value);
    return;
  }
  if (value === null || value === undefined || value === false) el.removeAttribute(name);
  else el.setAttribute(name, value === true ? '' : String(value));
}

function createNode(desc, inSvg) {
  if (desc.tag === undefined) return document.createTextNode(desc.text);
  const svg = inSvg || desc.tag === 'svg';
  const el = svg ? document.createElementNS(SVG_NS, desc.tag) : document.createElement(desc.tag);
  el._key = desc.key;
  el._props = {};
  updateNode(el, desc, svg);
  if (typeof desc.props.ref === 'function') desc.props.ref(el, true);
  return el;
}

function updateNode(node, desc, inSvg) {
  if (desc.tag === undefined) {
    if (node.data !== desc.text) node.data = desc.text;
    return;
  }
  const before = node._props || {};
  const props = desc.props;
  for (const name of Object.keys(before)) {
    if (!(name in props)) setProperty(node, name, name.startsWith('on') ? null : undefined);
  }
  for (const name of Object.keys(props)) {
    if (!(name in before) || before[name] !== props[name]) setProperty(node, name, props[name]);
  }
  node._props = props;
  const childSvg = (inSvg || desc.tag === 'svg') && desc.tag !== 'foreignObject';
  patch(node, desc.children, childSvg);
}

function patch(parent, wanted, inSvg) {
  const list = flatten(Array.isArray(wanted) ? wanted : [wanted], []);
  const keyed = new Map();
  for (const node of parent.childNodes) {
    if (node._key !== undefined && node._key !== null) keyed.set(node._key, node);
  }
  let i = 0;
  for (; i < list.length; i++) {
    const desc = list[i];
    const current = parent.childNodes[i] || null;
    let node = null;
    if (desc.key !== undefined && desc.key !== null) {
      node = keyed.get(desc.key) || null;
      keyed.delete(desc.key);
      if (node && !sameKind(node, desc)) node = null;
    } else if (current && (current._key === undefined || current._key === null) && sameKind(current, desc)) {
      node = current;
    }
    if (node) updateNode(node, desc, inSvg);
    else node = createNode(desc, inSvg);
    if (node !== current) parent.insertBefore(node, current);
  }
  while (parent.childNodes.length > i) parent.removeChild(parent.lastChild);
}

// ---- icons (Lucide outlines, ISC licence) ----

const ICONS = {
  'search': [['circle', { cx: 11, cy: 11, r: 8 }], ['path', { d: 'm21 21-4.34-4.34' }]],
  'chevron-down': [['path', { d: 'm6 9 6 6 6-6' }]],
  'chevron-up': [['path', { d: 'm18 15-6-6-6 6' }]],
  'chevron-left': [['path', { d: 'm15 18-6-6 6-6' }]],
  'chevron-right': [['path', { d: 'm9 18 6-6-6-6' }]],
  'x': [['path', { d: 'M18 6 6 18' }], ['path', { d: 'm6 6 12 12' }]],
  'ellipsis': [['circle', { cx: 12, cy: 12, r: 1 }], ['circle', { cx: 19, cy: 12, r: 1 }], ['circle', { cx: 5, cy: 12, r: 1 }]],
  'app-window': [['rect', { x: 2, y: 4, width: 20, height: 16, rx: 2 }], ['path', { d: 'M10 4v4' }], ['path', { d: 'M2 8h20' }], ['path', { d: 'M6 4v4' }]],
  'monitor': [['rect', { width: 20, height: 14, x: 2, y: 3, rx: 2 }], ['line', { x1: 8, x2: 16, y1: 21, y2: 21 }], ['line', { x1: 12, x2: 12, y1: 17, y2: 21 }]],
  'check': [['path', { d: 'M20 6 9 17l-5-5' }]],
  'copy': [['rect', { width: 14, height: 14, x: 8, y: 8, rx: 2, ry: 2 }], ['path', { d: 'M4 16c-1.1 0-2-.9-2-2V4c0-1.1.9-2 2-2h10c1.1 0 2 .9 2 2' }]],
  'triangle-alert': [['path', { d: 'm21.73 18-8-14a2 2 0 0 0-3.48 0l-8 14A2 2 0 0 0 4 21h16a2 2 0 0 0 1.73-3' }], ['path', { d: 'M12 9v4' }], ['path', { d: 'M12 17h.01' }]],
  'circle-alert': [['circle', { cx: 12, cy: 12, r: 10 }], ['line', { x1: 12, x2: 12, y1: 8, y2: 12 }], ['line', { x1: 12, x2: 12.01, y1: 16, y2: 16 }]],
  'arrow-up-right': [['path', { d: 'M7 7h10v10' }], ['path', { d: 'M7 17 17 7' }]],
  'log-out': [['path', { d: 'M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4' }], ['polyline', { points: '16 17 21 12 16 7' }], ['line', { x1: 21, x2: 9, y1: 12, y2: 12 }]],
  'power': [['path', { d: 'M12 2v10' }], ['path', { d: 'M18.4 6.6a9 9 0 1 1-12.77.04' }]],
  'refresh-cw': [['path', { d: 'M3 12a9 9 0 0 1 9-9 9.75 9.75 0 0 1 6.74 2.74L21 8' }], ['path', { d: 'M21 3v5h-5' }], ['path', { d: 'M21 12a9 9 0 0 1-9 9 9.75 9.75 0 0 1-6.74-2.74L3 16' }], ['path', { d: 'M8 16H3v5' }]],
  'unplug': [['path', { d: 'm19 5 3-3' }], ['path', { d: 'm2 22 3-3' }], ['path', { d: 'M6.3 20.3a2.4 2.4 0 0 0 3.4 0L12 18l-6-6-2.3 2.3a2.4 2.4 0 0 0 0 3.4Z' }], ['path', { d: 'M7.5 13.5 10 11' }], ['path', { d: 'M10.5 16.5 13 14' }], ['path', { d: 'm12 6 6 6 2.3-2.3a2.4 2.4 0 0 0 0-3.4l-2.6-2.6a2.4 2.4 0 0 0-3.4 0Z' }]],
  'circle-stop': [['circle', { cx: 12, cy: 12, r: 10 }], ['rect', { x: 9, y: 9, width: 6, height: 6, rx: 1 }]],
  'plus': [['path', { d: 'M5 12h14' }], ['path', { d: 'M12 5v14' }]],
  'arrow-right-left': [['path', { d: 'm16 3 4 4-4 4' }], ['path', { d: 'M20 7H4' }], ['path', { d: 'm8 21-4-4 4-4' }], ['path', { d: 'M4 17h16' }]],
  'key-round': [['path', { d: 'M2.586 17.414A2 2 0 0 0 2 18.828V21a1 1 0 0 0 1 1h3a1 1 0 0 0 1-1v-1a1 1 0 0 1 1-1h1a1 1 0 0 0 1-1v-1a1 1 0 0 1 1-1h.172a2 2 0 0 0 1.414-.586l.814-.814a6.5 6.5 0 1 0-4-4z' }], ['circle', { cx: 16.5, cy: 7.5, r: 0.5, fill: 'currentColor' }]],
  'trash-2': [['path', { d: 'M3 6h18' }], ['path', { d: 'M19 6v14c0 1-1 2-2 2H7c-1 0-2-1-2-2V6' }], ['path', { d: 'M8 6V4c0-1 1-2 2-2h4c1 0 2 1 2 2v2' }], ['line', { x1: 10, x2: 10, y1: 11, y2: 17 }], ['line', { x1: 14, x2: 14, y1: 11, y2: 17 }]],
  'file-text': [['path', { d: 'M15 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V7Z' }], ['path', { d: 'M14 2v4a2 2 0 0 0 2 2h4' }], ['path', { d: 'M10 9H8' }], ['path', { d: 'M16 13H8' }], ['path', { d: 'M16 17H8' }]],
  'square-terminal': [['path', { d: 'm7 11 2-2-2-2' }], ['path', { d: 'M11 13h4' }], ['rect', { width: 18, height: 18, x: 3, y: 3, rx: 2, ry: 2 }]],
};

function icon(name, extra) {
  const shapes = ICONS[name];
  if (!shapes) throw new Error('unknown icon ' + name);
  return h('svg', {
    class: 'icon' + (extra ? ' ' + extra : ''), viewBox: '0 0 24 24', width: 16, height: 16,
    fill: 'none', stroke: 'currentColor', 'stroke-width': 1.75, 'stroke-linecap': 'round',
    'stroke-linejoin': 'round', 'aria-hidden': 'true',
  }, shapes.map(([tag, attrs]) => h(tag, attrs)));
}

function spinner(extra) {
  return h('svg', { class: 'spinner' + (extra ? ' ' + extra : ''), viewBox: '0 0 24 24', fill: 'none', 'aria-hidden': 'true' },
    h('path', { d: 'M21 12a9 9 0 1 1-6.219-8.56', stroke: 'currentColor', 'stroke-width': 2, 'stroke-linecap': 'round' }));
}

const PETAL = 'M80 80 L64.7 43 L80 8 L95.3 43 Z';

function octa(size, running) {
  const petals = [];
  for (let step = 0; step < 8; step++) {
    petals.push(h('path', {
      d: PETAL, class: 'petal ' + (step % 2 === 0 ? 'cardinal' : 'diagonal'),
      transform: 'rotate(' + step * 45 + ' 80 80)', style: '--step: ' + step,
    }));
  }
  const props = { class: running ? 'octa running' : 'octa', viewBox: '0 0 160 160', width: size, height: size };
  if (running) {
    props.role = 'status';
    props['aria-label'] = '正在处理';
  } else {
    props['aria-hidden'] = 'true';
  }
  return h('svg', props, h('g', { transform: 'translate(80 80) scale(1.04) translate(-80 -80)' }, petals));
}

function initial(name) {
  const first = Array.from(String(name || '').trim())[0];
  return first ? first.toUpperCase() : '?';
}

// ---- the connecting mark ----

const CONNECTING_FRAMES = '⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏';
const CONNECTING_FRAME_MS = 80;
let connectingTimer = 0;

function readConnectingFrame() {
  if (reducedMotion()) return '…';
  return Array.from(CONNECTING_FRAMES)[Math.floor(performance.now() / CONNECTING_FRAME_MS) % 10];
}

function brailleDots(frame) {
  const code = frame.codePointAt(0) - 0x2800;
  const dots = [];
  if (code >= 0 && code <= 0xff) {
    for (let bit = 0; bit < 6; bit++) {
      if (code & (1 << bit)) {
        const column = bit < 3 ? 0 : 1;
        const row = bit % 3;
        dots.push(h('circle', { cx: 5.25 + 3.5 * column, cy: 3.5 + 3.5 * row, r: 1.2 }));
      }
    }
  } else {
    for (const x of [3.5, 7, 10.5]) dots.push(h('circle', { cx: x, cy: 7, r: 1.2 }));
  }
  return dots;
}

function drawConnectingMarks() {
  const marks = document.getElementsByClassName('connecting-mark');
  if (marks.length === 0) {
    clearInterval(connectingTimer);
    connectingTimer = 0;
    return;
  }
  const dots = brailleDots(readConnectingFrame());
  for (const mark of Array.from(marks)) patch(mark, [h('title', null, mark.getAttribute('aria-label') || ''), dots], true);
}

function connectingMark(label) {
  if (!connectingTimer && !reducedMotion()) {
    connectingTimer = setInterval(drawConnectingMarks, CONNECTING_FRAME_MS);
  }
  return h('svg', {
    class: 'connecting-mark', viewBox: '0 0 14 14', width: 14, height: 14, role: 'status',
    'aria-label': label, fill: 'currentColor',
  }, h('title', null, label), brailleDots(readConnectingFrame()));
}

// ---- controls ----

function button(label, handler, options) {
  const o = options || {};
  const kind = o.kind || 'default';
  const classes = ['btn', kind];
  if (o.size) classes.push(o.size);
  if (o.tone) classes.push('tone-' + o.tone);
  if (o.block) classes.push('block');
  if (o.busy) classes.push('busy');
  return h('button', {
    key: o.key, type: 'button', class: classes.join(' '), title: o.title,
    disabled: !!(o.busy || o.disabled), 'aria-busy': o.busy ? 'true' : null, onclick: handler,
  }, h('span', { class: 'btn-content' }, o.icon ? icon(o.icon) : null, label), o.busy ? spinner('btn-spinner') : null);
}

function iconButton(name, label, handler, options) {
  const o = options || {};
  const size = o.size || 'sm';
  const classes = ['btn', 'ghost', 'icon-only', size];
  if (o.tone) classes.push('tone-' + o.tone);
  return h('button', {
    key: o.key, type: 'button', class: classes.join(' '), title: label, 'aria-label': label,
    'aria-expanded': o.expanded === undefined ? null : String(!!o.expanded),
    'data-menu': o.menu || null, disabled: !!o.disabled, onclick: handler,
  }, icon(name));
}

let copiedReport = null;
let copiedTimer = 0;

function failureDetail(failure) {
  if (!failure || !failure.report) return null;
  const copied = copiedReport === failure.report;
  return h('div', { class: 'failure-detail' },
    failure.code ? h('span', { class: 'failure-code selectable' }, failure.code) : null,
    h('button', {
      type: 'button', class: 'btn link xs', title: '复制错误详情，以便排查',
      onclick: () => {
        send({ type: 'copy', text: failure.report });
        copiedReport = failure.report;
        clearTimeout(copiedTimer);
        copiedTimer = setTimeout(() => { copiedReport = null; render(); }, 1500);
        render();
      },
    }, icon(copied ? 'check' : 'copy'), '复制详情'));
}

function switchControl(checked, handler, label) {
  return h('button', {
    type: 'button', class: 'switch', role: 'switch', 'aria-checked': checked ? 'true' : 'false',
    'aria-label': label, onclick: (event) => { event.stopPropagation(); handler(!checked); },
  }, h('span', { class: 'thumb' }));
}

function segmented(label, value, options, handler) {
  const index = Math.max(0, options.findIndex(([v]) => v === value));
  const move = (event, by) => {
    event.preventDefault();
    const next = options[(index + by + options.length) % options.length][0];
    handler(next);
    const group = event.currentTarget.parentNode;
    requestAnimationFrame(() => {
      const checked = group.querySelector('[aria-checked="true"]');
      if (checked) checked.focus();
    });
  };
  return h('div', { class: 'segmented', role: 'radiogroup', 'aria-label': label },
    options.map(([v, text]) => h('button', {
      key: v, type: 'button', role: 'radio', 'aria-checked': v === value ? 'true' : 'false',
      tabindex: v === value ? '0' : '-1', onclick: () => handler(v),
      onkeydown: (event) => {
        if (event.key === 'ArrowLeft') move(event, -1);
        else if (event.key === 'ArrowRight') move(event, 1);
      },
    }, text)));
}

// ---- the height report ----

function reportHeight(el, created) {
  if (!created) return;
  let last = 0;
  new ResizeObserver(() => {
    const height = Math.ceil(el.getBoundingClientRect().height);
    if (height !== last) {
      last = height;
      send({ type: 'size', height });
    }
  }).observe(el);
}

// ---- transfers ----

const BYTE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];

function transferBytes(count) {
  const n = Number(count);
  if (!Number.isFinite(n) || !(n > 0)) return '0 B';
  let unit = 0;
  while (unit < BYTE_UNITS.length - 1 && n >= Math.pow(1024, unit + 1)) unit++;
  const value = n / Math.pow(1024, unit);
  const text = value.toLocaleString('zh-CN', { maximumFractionDigits: unit === 0 ? 0 : 1 });
  return text + ' ' + BYTE_UNITS[unit];
}

function bigCount(value) {
  if (typeof value === 'number' && Number.isFinite(value) && value > 0) return BigInt(Math.floor(value));
  if (typeof value === 'string' && /^[0-9]+$/.test(value)) return BigInt(value);
  return 0n;
}

const TRANSFER_PHASES = {
  preparing: '正在统计文件', waiting: '等待目标接收', transferring: '正在传输', verifying: '校验与交付中',
  complete: '传输完成', cancelled: '已取消', failed: '传输失败',
};
const ENDED_PHASES = ['complete', 'cancelled', 'failed'];

function transferMetrics(t) {
  const total = bigCount(t.total_bytes);
  const transferred = bigCount(t.transferred_bytes);
  const skipped = bigCount(t.skipped_bytes);
  const files = bigCount(t.total_files);
  const completed = bigCount(t.completed_files);
  const skippedFiles = bigCount(t.skipped_files);
  const determinate = t.phase !== 'preparing' && t.phase !== 'waiting';
  let value;
  if (total > 0n) value = (transferred + skipped) * 10000n / total;
  else if (files > 0n) value = (completed + skippedFiles) * 10000n / files;
  else value = t.phase === 'complete' ? 10000n : 0n;
  if (value > 10000n) value = 10000n;
  return { determinate, value: Number(value), total, transferred, skipped, files, completed };
}

function skippedNames(t) {
  const parts = [];
  const files = bigCount(t.skipped_files);
  const folders = bigCount(t.skipped_directories);
  if (files > 0n) parts.push(files.toLocaleString('zh-CN') + ' 个文件');
  if (folders > 0n) parts.push(folders.toLocaleString('zh-CN') + ' 个文件夹');
  return parts.join('、');
}

function transferCard(t) {
  const m = transferMetrics(t);
  const skipped = skippedNames(t);
  const ended = ENDED_PHASES.includes(t.phase);
  let phaseText = TRANSFER_PHASES[t.phase] || '处理中';
  if (t.phase === 'complete' && skipped) phaseText = '处理完成（含跳过）';
  const direction = (t.direction === 'upload' ? '发送到' : '接收自') + ' ' + (t.machine || '');
  const currentFile = t.current_file || '';
  const stateText = t.phase === 'transferring'
    ? (m.value / 100).toLocaleString('zh-CN', { maximumFractionDigits: 1 }) + '%'
    : phaseText;
  const ids = { machine: t.machine_id || '', generation: t.generation || '', transfer: t.id || '' };
  let valueText = phaseText + '，已传输 ' + transferBytes(m.transferred);
  valueText += skipped ? '，跳过 ' + skipped + '（' + transferBytes(m.skipped) + '）' : ' / ' + transferBytes(m.total);
  let left;
  if (t.phase === 'preparing') left = '已发现 ' + transferBytes(m.total);
  else if (skipped) left = '已传输 ' + transferBytes(m.transferred) + ' · 跳过 ' + transferBytes(m.skipped);
  else {
    left = transferBytes(m.transferred) + ' / ' + transferBytes(m.total);
    if (t.phase === 'transferring' && Number(t.bytes_per_second) > 0) left += ' · ' + transferBytes(t.bytes_per_second) + '/秒';
  }
  let right;
  if (t.phase === 'preparing') {
    right = bigCount(t.total_files).toLocaleString('zh-CN') + ' 个文件 · ' +
      bigCount(t.total_directories).toLocaleString('zh-CN') + ' 个文件夹';
  } else if (m.files > 0n) {
    right = '文件 ' + m.completed.toLocaleString('zh-CN') + ' / ' + m.files.toLocaleString('zh-CN') + ' 已校验';
    if (skipped) right += ' · 跳过 ' + skipped;
  } else if (skipped) right = '跳过 ' + skipped;
  else right = phaseText;
  return h('article', {
    key: 'transfer:' + ids.machine + ':' + ids.generation + ':' + ids.transfer,
    class: 'transfer-task ' + (t.phase || ''),
  },
  h('div', { class: 'transfer-head' },
    h('div', { class: 'transfer-title' },
      h('span', { class: 'transfer-phase' }, phaseText),
      h('span', { class: 'transfer-direction' }, direction)),
    h('span', { class: 'transfer-state' }, stateText),
    ended
      ? iconButton('x', '移除传输记录', () => send({ type: 'dismiss-transfer', ...ids }), { size: 'xs' })
      : button('取消', () => send({ type: 'cancel-transfer', ...ids }), { kind: 'ghost', size: 'xs' })),
  h('div', { class: 'transfer-name', title: currentFile ? direction + ' · ' + currentFile : direction }, currentFile || direction),
  h('progress', {
    class: 'transfer-bar', max: 10000, value: m.determinate ? m.value : null,
    'aria-label': '文件传输进度', 'aria-valuetext': valueText,
  }),
  h('div', { class: 'transfer-meta' }, h('span', null, left), h('span', null, right)),
  t.error ? h('div', { class: 'alert', role: 'alert' }, icon('circle-alert'), h('span', null, t.error)) : null);
}

function transferList(transfers) {
  if (!transfers || transfers.length === 0) return null;
  return h('section', { class: 'transfer-list', 'aria-label': '文件传输' }, transfers.map(transferCard));
}

function transferSummary(transfers) {
  const list = transfers || [];
  const active = list.filter((t) => ['preparing', 'transferring', 'verifying'].includes(t.phase));
  const waiting = list.filter((t) => t.phase === 'waiting').length;
  let value = null;
  if (!active.some((t) => t.phase === 'preparing')) {
    let total = 0n;
    let transferred = 0n;
    for (const t of active) {
      total += bigCount(t.total_bytes);
      transferred += bigCount(t.transferred_bytes);
    }
    value = total > 0n ? Number(transferred * 10000n / total > 10000n ? 10000n : transferred * 10000n / total) : 0;
  }
  return { active: active.length, waiting, value };
}

// ---- the whole page ----

document.addEventListener('contextmenu', (event) => {
  const target = event.target instanceof Element ? event.target : null;
  if (target && target.closest('input, textarea, code, pre, .selectable')) return;
  event.preventDefault();
});
