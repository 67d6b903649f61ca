'use strict';
// The terminal page: one terminal emulator showing the remote shell, the
// connecting line, and banners for an interrupted, failed or ended
// connection.

const THEME = {
  background: '#282c34', foreground: '#e6e8eb', cursor: '#e6e8eb', cursorAccent: '#282c34',
  selectionBackground: 'rgba(130, 160, 255, 0.3)',
  black: '#000000', red: '#cd3131', green: '#0dbc79', yellow: '#e5e510', blue: '#2472c8',
  magenta: '#bc3fbc', cyan: '#11a8cd', white: '#e5e5e5', brightBlack: '#666666', brightRed: '#f14c4c',
  brightGreen: '#23d18b', brightYellow: '#f5f543', brightBlue: '#3b8eea', brightMagenta: '#d670d6',
  brightCyan: '#29b8db', brightWhite: '#e5e5e5',
};

let state = { phase: 'connecting', machine: '' };
let stopConnecting = null;
let attachedOnce = false;
let replayLeft = 0;
let replayParsing = 0;
let userInput = false;
let applied = 0;
let appliedTimer = 0;
let lastCapacity = '';
let notice = null;
let noticeTimer = 0;

const screen = document.createElement('div');
screen.className = 'screen';
const overlay = document.createElement('div');
overlay.className = 'terminal-overlay';
document.body.append(screen, overlay);

const fontFamily = getComputedStyle(document.documentElement).getPropertyValue('--font-mono').trim() || 'monospace';
const terminal = new Terminal({
  cursorBlink: true, fontFamily, fontSize: 13, lineHeight: 1.3, scrollback: 10000,
  allowProposedApi: false, theme: THEME,
});
const fit = new FitAddon.FitAddon();
terminal.loadAddon(fit);
terminal.open(screen);

const core = terminal._core;
core.coreService.onUserInput(() => { userInput = true; });

// ---- input and answers ----

// A page message is bounded (64 KiB of JSON): long text goes in pieces that
// keep their order, each at most PIECE_UNITS code units (six bytes each at
// worst once escaped), never between the halves of a surrogate pair.
const PIECE_UNITS = 8192;
function pieces(text) {
  const out = [];
  for (let i = 0; i < text.length;) {
    let end = Math.min(text.length, i + PIECE_UNITS);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
    out.push(text.slice(i, end));
    i = end;
  }
  return out;
}

terminal.onData((data) => {
  const typed = userInput || data === '\x1b[I' || data === '\x1b[O';
  userInput = false;
  if (typed) {
    for (const piece of pieces(data)) send({ type: 'input', data: piece });
  } else if (replayLeft === 0 && replayParsing === 0) {
    send({ type: 'answer', data });
  }
});
terminal.onBinary((data) => {
  let bytes = '';
  for (let i = 0; i < data.length; i++) bytes += String.fromCharCode(data.charCodeAt(i) & 0xff);
  send({ type: 'binary', data: btoa(bytes) });
});
terminal.onTitleChange((title) => send({ type: 'title', title }));

terminal.attachCustomKeyEventHandler((event) => {
  if (event.type !== 'keydown') return true;
  const mac = document.documentElement.dataset.platform === 'macos';
  const chord = mac ? event.metaKey && !event.ctrlKey : event.ctrlKey && event.shiftKey;
  if (!chord) return true;
  if (event.code === 'KeyC') {
    if (!terminal.hasSelection()) return true;
    // In pieces; every piece but the last says that more follows.
    const parts = pieces(terminal.getSelection());
    if (parts.length === 0) parts.push('');
    parts.forEach((text, i) => send({ type: 'copy', text, more: i < parts.length - 1 }));
    event.preventDefault();
    return false;
  }
  if (event.code === 'KeyV') {
    send({ type: 'paste' });
    event.preventDefault();
    return false;
  }
  return true;
});

// ---- input method composition ----

// The emulator settles what a composition produced in a delayed callback, so
// the first composed character can be lost when the next key arrives first.
// Compositions are therefore committed at once, from the text the
// composition's end reports.
function commitCompositionsAtOnce() {
  const helper = core._compositionHelper;
  const textarea = terminal.textarea;
  if (!helper || !textarea || typeof helper._finalizeComposition !== 'function') return;
  const place = () => { if (typeof core._syncTextArea === 'function') core._syncTextArea(); };
  let committed = null;
  textarea.addEventListener('compositionstart', () => { committed = null; place(); }, true);
  textarea.addEventListener('compositionend', (event) => { committed = event.data || ''; }, true);
  textarea.addEventListener('focus', place);
  terminal.onRender(place);
  terminal.onResize(place);
  helper._finalizeComposition = function (ended) {
    if (!this._isComposing && !this._isSendingComposition && !ended && committed === null) return;
    this._compositionView.classList.remove('active');
    this._isComposing = false;
    this._isSendingComposition = false;
    const already = this._dataAlreadySent || '';
    const start = this._compositionPosition.start;
    let text;
    if (ended) {
      text = committed ? committed : '';
    } else {
      // A key ended it: what it holds may still be the phonetic preedit.
      text = textarea.value.substring(start, this._compositionPosition.end);
      if (!/[^\x00-\x7f]/.test(text)) text = '';
    }
    committed = null;
    if (text.startsWith(already)) text = text.slice(already.length);
    if (text) {
      core.coreService.triggerDataEvent(text, true);
    } else if (ended) {
      setTimeout(() => {
        const later = textarea.value.substring(start + already.length);
        if (later) core.coreService.triggerDataEvent(later, true);
      }, 0);
    }
  };
}
commitCompositionsAtOnce();

// ---- capacity ----

function reportCapacity() {
  if (screen.clientWidth === 0 || screen.clientHeight === 0) return;
  const proposed = fit.proposeDimensions();
  if (!proposed || !(proposed.cols > 0) || !(proposed.rows > 0)) return;
  const cell = core._renderService.dimensions.css.cell;
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(cell.width * proposed.cols * ratio);
  const height = Math.round(cell.height * proposed.rows * ratio);
  const key = proposed.cols + 'x' + proposed.rows + '@' + width + 'x' + height;
  if (key === lastCapacity) return;
  lastCapacity = key;
  send({ type: 'resize', columns: proposed.cols, rows: proposed.rows, width, height });
}
new ResizeObserver(reportCapacity).observe(screen);
document.fonts.ready.then(reportCapacity);

// ---- output ----

function countApplied(bytes) {
  applied += bytes;
  if (appliedTimer) return;
  appliedTimer = requestAnimationFrame(() => {
    appliedTimer = 0;
    const bytesNow = applied;
    applied = 0;
    if (bytesNow > 0) send({ type: 'applied', bytes: bytesNow });
  });
}

function decodeBase64(text) {
  let binary;
  try {
    binary = atob(text);
  } catch (e) {
    return new Uint8Array(0);
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function writeOutput(base64) {
  const bytes = decodeBase64(base64);
  const replayed = Math.min(replayLeft, bytes.length);
  if (replayed > 0) {
    replayLeft -= replayed;
    replayParsing += replayed;
    terminal.write(bytes.subarray(0, replayed), () => {
      replayParsing -= replayed;
      countApplied(replayed);
    });
  }
  const rest = bytes.length - replayed;
  if (rest > 0) terminal.write(bytes.subarray(replayed), () => countApplied(rest));
}

function attach(info) {
  undoConnecting();
  attachedOnce = true;
  if (info && info.reset === true) terminal.reset();
  replayLeft = Math.max(0, Number(info && info.replay) || 0);
  const size = info && info.size;
  if (size && size.columns > 0 && size.rows > 0 && (size.columns !== terminal.cols || size.rows !== terminal.rows)) {
    terminal.resize(size.columns, size.rows);
  }
  lastCapacity = '';
  reportCapacity();
  drawState();
}

// ---- connection state ----

function writeConnecting(text) {
  const draw = () => terminal.write('\x1b[?25l\r\x1b[2K\x1b[2m' + readConnectingFrame() + ' ' + text + '\x1b[0m');
  draw();
  const timer = reducedMotion() ? 0 : setInterval(draw, CONNECTING_FRAME_MS);
  return () => {
    clearInterval(timer);
    terminal.write('\r\x1b[2K\x1b[?25h');
  };
}

function undoConnecting() {
  if (!stopConnecting) return;
  stopConnecting();
  stopConnecting = null;
}

function banner(children, extra) {
  return h('div', { key: 'banner', class: 'terminal-banner' + (extra ? ' ' + extra : ''), role: 'status' }, children);
}

function overlayContent() {
  switch (state.phase) {
    case 'connecting':
      if (!attachedOnce) return null;
      return banner([connectingMark('正在重新连接'), h('span', null, '正在重新连接')]);
    case 'interrupted':
      return banner([connectingMark('连接中断，正在重新连接'), h('span', null, '连接中断，正在重新连接')]);
    case 'failed': {
      const error = state.error || null;
      return h('div', { key: 'failed', class: 'terminal-failure', role: 'alert' },
        h('h1', null, icon('circle-alert', 'failed'), '连接失败'),
        error && error.text ? h('p', { class: 'muted' }, error.text) : null,
        failureDetail(error),
        h('div', { class: 'actions' },
          button('关闭', () => send({ type: 'close' }), { kind: 'ghost' }),
          button('新建终端', () => send({ type: 'new-terminal' }), { kind: 'primary' })));
    }
    case 'exited':
      return banner([
        h('span', null, state.exit || '终端已结束'),
        button('新建终端', () => send({ type: 'new-terminal' }), { size: 'sm' }),
        button('关闭', () => send({ type: 'close' }), { size: 'sm', kind: 'ghost' }),
      ], 'exit');
    default:
      return null;
  }
}

// A short message over the terminal (a paste or copy that was refused).
function showNotice(text) {
  notice = typeof text === 'string' && text !== '' ? text : null;
  clearTimeout(noticeTimer);
  if (notice) {
    noticeTimer = setTimeout(() => {
      notice = null;
      render();
    }, NOTICE_MS);
  }
  render();
}
const NOTICE_MS = 6000;

function noticeContent() {
  if (!notice) return null;
  return h('div', { key: 'notice', class: 'terminal-banner notice', role: 'alert' },
    icon('circle-alert', 'failed'), h('span', null, notice));
}

function drawState() {
  const dim = state.phase === 'interrupted' || (state.phase === 'connecting' && attachedOnce);
  screen.classList.toggle('dimmed', dim);
  render();
}

function render() {
  patch(overlay, [overlayContent(), noticeContent()]);
}

function show(next) {
  const previous = state.phase;
  state = next && typeof next === 'object' ? next : { phase: 'connecting', machine: '' };
  if (state.phase === 'connecting') {
    if (!attachedOnce && !stopConnecting) stopConnecting = writeConnecting('正在连接 ' + (state.machine || ''));
  } else {
    undoConnecting();
  }
  drawState();
  if (state.phase === 'connected' && previous !== 'connected') terminal.focus();
}

window.marquen = {
  show,
  attached: attach,
  output: writeOutput,
  resized(size) {
    if (size && size.columns > 0 && size.rows > 0) terminal.resize(size.columns, size.rows);
  },
  paste(text) {
    if (typeof text === 'string' && text !== '') terminal.paste(text);
  },
  notice: showNotice,
  icons() {},
};

drawState();
send({ type: 'ready' });
requestAnimationFrame(() => {
  reportCapacity();
  terminal.focus();
});
