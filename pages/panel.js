'use strict';
// The panel: signing in, the account, the project and its machines, and on
// a machine its windows, terminals, applications and port forwarding. The
// application sends the whole state; where the person is (machine opened,
// switcher, menus, what was typed) belongs to the page.

const TERMINAL_WORDS = '新建终端 terminal shell 命令行 bash';
const AGENT_STATES = {
  'waiting': ['连接该机器后生效。', null],
  'in-use': ['会话中的程序正在使用本机的 SSH 代理。', 'success'],
  'standby': ['会话当前使用其他参与者的 SSH 代理。', null],
  'not-allowed': ['您没有在该机器上转发 SSH 代理的权限。', 'error'],
  'not-running': ['本机未运行 SSH 代理。', 'warning'],
};
const RESTRICTED = {
  suspended: ['账号已暂停', '账号暂停期间无法使用，详情请查看控制台。'],
  banned: ['账号已封禁', '该账号已无法使用 Marquen Cloud。'],
  deleting: ['账号正在注销', '注销期间无法使用，可在控制台撤销注销。'],
};
const SKELETON_WIDTHS = [40, 72, 56, 84, 48, 64];
const LAYER_EXIT_MS = 240;
const SEARCH_DELAY_MS = 250;

let state = null;
const iconTable = {};
const ui = {
  view: 'home', machine: null, menu: null, confirmEnd: false, page: null, draft: null, leaving: null,
  query: '', enterPending: false, projectQuery: '', transfersOpen: false,
};
let motion = { key: null, depth: 0, style: '' };
let searchTimer = 0;
let menuOpener = null;

// ---- reading the state ----

function phase() {
  return state ? state.account.phase : null;
}
function isUsable() {
  return phase() === 'usable';
}
function machines() {
  return (state && state.machines) || null;
}
function openedMachine() {
  const list = machines();
  if (!list) return null;
  if (list.length === 1) return list[0];
  return list.find((m) => m.id === ui.machine) || null;
}
function onlyMachine() {
  const list = machines();
  return !!list && list.length === 1;
}
function connectionOf(m) {
  return (m.connection && m.connection.state) || 'idle';
}
function machineUsable(m) {
  return m.online && (m.desktop || m.terminal);
}
function busy() {
  if (!state) return true;
  if (phase() === 'starting' || phase() === 'signing-in') return true;
  if (state.selecting) return true;
  return (machines() || []).some((m) => {
    const c = connectionOf(m);
    return c === 'connecting' || c === 'reconnecting' || !!m.launching;
  });
}

// ---- following a new state ----

function follow(previous, next) {
  const before = previous && previous.project ? previous.project.id : null;
  const after = next.project ? next.project.id : null;
  const usable = next.account.phase === 'usable';
  if (before !== after || !usable) {
    const switched = ui.view === 'projects' && previous && previous.project && next.project && usable;
    if (switched) {
      queueMicrotask(() => dismissLayer('projects', () => { ui.view = 'home'; }, keyboardEntry));
    } else {
      ui.view = 'home';
      if (ui.leaving === 'projects') ui.leaving = null;
    }
    ui.machine = null;
    ui.menu = null;
    ui.page = null;
    ui.draft = null;
    ui.query = '';
    ui.projectQuery = '';
  }
  const list = next.machines || [];
  if (ui.machine !== null && !list.some((m) => m.id === ui.machine)) ui.machine = null;
  const opened = openedMachine();
  if (ui.menu === 'machine' && !opened) ui.menu = null;
  if (!opened) {
    ui.page = null;
    ui.draft = null;
  }
}

// ---- focus ----

function focusWithoutScroll(el, select) {
  if (!el) return;
  el.focus({ preventScroll: true });
  if (select && typeof el.select === 'function') el.select();
}

function keyboardEntry() {
  const field = (ui.view === 'projects' && document.querySelector('.switcher .search input')) ||
    document.querySelector('.page .search input') || document.querySelector('.surface .search input');
  if (field) focusWithoutScroll(field, true);
  else if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
}

function enabledRows(layer) {
  return Array.from(layer.querySelectorAll('.row')).filter((row) => !row.disabled && row.offsetParent !== null);
}

function clickFirstRow(layer) {
  const row = enabledRows(layer)[0];
  if (row) row.click();
}

// ---- layers ----

function dismissLayer(layer, removal, after) {
  ui.leaving = layer;
  render();
  const el = document.querySelector(layer === 'menu' ? '.menu' : '.switcher');
  let done = false;
  const end = () => {
    if (done) return;
    done = true;
    if (ui.leaving !== layer) return;
    ui.leaving = null;
    removal();
    render();
    if (after) after();
  };
  if (!el || reducedMotion()) {
    end();
    return;
  }
  el.addEventListener('animationend', end, { once: true });
  setTimeout(end, LAYER_EXIT_MS);
}

function toggleMenu(name, opener) {
  if (ui.menu === name && ui.leaving !== 'menu') {
    closeMenu();
    return;
  }
  if (ui.leaving === 'menu') ui.leaving = null;
  ui.menu = name;
  ui.confirmEnd = false;
  menuOpener = opener || null;
  render();
  focusWithoutScroll(document.querySelector('.menu .item'));
}

function closeMenu() {
  if (!ui.menu) return false;
  if (ui.leaving === 'menu') return true;
  const opener = menuOpener;
  menuOpener = null;
  dismissLayer('menu', () => {
    ui.menu = null;
    ui.confirmEnd = false;
  });
  if (opener && opener.isConnected) focusWithoutScroll(opener);
  return true;
}

function dropMenu() {
  ui.menu = null;
  ui.confirmEnd = false;
  if (ui.leaving === 'menu') ui.leaving = null;
}

function openSwitcher() {
  ui.view = 'projects';
  ui.leaving = null;
  ui.menu = null;
  ui.projectQuery = '';
  send({ type: 'open-projects' });
  render();
  focusWithoutScroll(document.querySelector('.switcher .search input'), true);
}

function closeSwitcher() {
  dismissLayer('projects', () => { ui.view = 'home'; }, keyboardEntry);
}

document.addEventListener('pointerdown', (event) => {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  if (ui.menu && !target.closest('.menu, [data-menu], [aria-expanded]')) closeMenu();
  if (ui.view === 'projects' && state && state.project && ui.leaving !== 'projects' &&
      !target.closest('.switcher, .scope')) {
    closeSwitcher();
  }
});

// ---- keyboard ----

function escape() {
  if (closeMenu()) return;
  if (ui.draft) {
    closeForm();
    return;
  }
  if (ui.page === 'forwarding') {
    leaveForwarding();
    return;
  }
  if (ui.view === 'projects' && state && state.project) {
    closeSwitcher();
    return;
  }
  if (openedMachine() && !onlyMachine()) {
    goBack();
    return;
  }
  send({ type: 'hide' });
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') {
    if (event.isComposing) return;
    event.preventDefault();
    escape();
    return;
  }
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  const active = document.activeElement;
  if (!active || active === document.body) {
    const layer = (ui.view === 'projects' && document.querySelector('.switcher')) || document.querySelector('.surface');
    if (layer) {
      event.preventDefault();
      focusWithoutScroll(enabledRows(layer)[0]);
    }
    return;
  }
  if (active.closest('.segmented, .menu')) return;
  const layer = active.closest('.switcher') || active.closest('.page') || active.closest('.surface');
  if (!layer) return;
  const rows = enabledRows(layer);
  const at = rows.indexOf(active);
  event.preventDefault();
  if (event.key === 'ArrowDown') {
    focusWithoutScroll(at < 0 ? rows[0] : rows[Math.min(at + 1, rows.length - 1)]);
  } else if (at <= 0) {
    focusWithoutScroll(layer.querySelector('.search input'));
  } else {
    focusWithoutScroll(rows[at - 1]);
  }
});

// ---- small pieces ----

function placeholderRows(count, twoLines) {
  const rows = [];
  for (let i = 0; i < count; i++) {
    rows.push(h('div', { class: 'skeleton-row' + (twoLines ? ' two-lines' : ''), 'aria-hidden': 'true' },
      h('span', { class: 'square' }),
      h('span', { class: 'skeleton', style: 'width: ' + SKELETON_WIDTHS[i % SKELETON_WIDTHS.length] + '%' })));
  }
  return h('div', { class: 'list', 'aria-busy': 'true' }, rows);
}

function drawnIcon(name, glyph) {
  const url = name ? iconTable[name] : null;
  if (url) return h('img', { class: 'glyph', src: url, alt: '', draggable: 'false' });
  return icon(glyph);
}

function statusLine(dot, text, extra) {
  return h('span', { class: 'status' + (extra ? ' ' + extra : '') }, dot ? h('span', { class: 'dot ' + dot }) : null, text);
}

function menuItem(label, glyph, handler, options) {
  const o = options || {};
  return h('button', {
    type: 'button', role: 'menuitem', class: 'item' + (o.tone ? ' tone-' + o.tone : ''), onclick: handler,
  }, glyph ? icon(glyph) : null, h('span', { class: 'label' }, label), o.side ? h('span', { class: 'side' }, o.side) : null);
}

function searchRow(props, extra) {
  return h('label', { class: 'search' }, icon('search'), h('input', { type: 'text', spellcheck: 'false', autocomplete: 'off', ...props }), extra);
}

// ---- top bar and account menu ----

function topBar() {
  const usable = isUsable();
  let scope;
  if (usable && state.project) {
    const open = ui.view === 'projects';
    scope = h('button', {
      type: 'button', class: 'scope', title: '切换项目', 'aria-expanded': open ? 'true' : 'false',
      onclick: () => (open && ui.leaving !== 'projects' ? closeSwitcher() : openSwitcher()),
    }, h('span', { class: 'mark-letter' }, initial(state.project.name)), h('span', { class: 'name' }, state.project.name), icon('chevron-down'));
  } else if (usable) {
    scope = h('span', { class: 'scope title' }, '选择项目');
  } else {
    scope = h('span', { class: 'wordmark' }, 'Marquen');
  }
  return h('header', { class: 'top' },
    octa(20, busy()),
    scope,
    h('span', { class: 'spacer' }),
    usable ? h('button', {
      type: 'button', class: 'btn ghost icon-only account', title: '账户菜单', 'aria-label': '账户菜单',
      'aria-expanded': ui.menu === 'account' ? 'true' : 'false', 'data-menu': 'account',
      onclick: (event) => toggleMenu('account', event.currentTarget),
    }, h('span', { class: 'mark-letter person' }, initial(state.account.name))) : null);
}

function updateSide() {
  switch (state.update.state) {
    case 'checking': return spinner('xs');
    case 'available': return '发现新版本';
    case 'failed': return '检查失败';
    case 'up-to-date': return '已是最新';
    default: return null;
  }
}

function closeThenSend(message) {
  return () => {
    closeMenu();
    send(message);
  };
}

function accountMenu() {
  return h('div', {
    key: 'menu:account', class: 'menu account-menu' + (ui.leaving === 'menu' ? ' leaving' : ''), role: 'menu',
    style: 'top: 40px; right: 8px; width: 248px',
  },
  h('div', { class: 'head' }, h('span', { class: 'name' }, state.account.name || ''), h('span', { class: 'small mono muted' }, state.account.email || '')),
  h('div', { class: 'separator' }),
  menuItem('打开控制台', 'arrow-up-right', closeThenSend({ type: 'open-console' })),
  menuItem('检查更新', 'refresh-cw', closeThenSend({ type: 'check-update' }), { side: updateSide() }),
  menuItem('诊断日志', 'file-text', closeThenSend({ type: 'open-diagnostics' })),
  h('div', { class: 'separator' }),
  menuItem('退出登录', 'log-out', closeThenSend({ type: 'sign-out' })),
  menuItem('退出 Marquen Norla', 'power', () => send({ type: 'quit' })),
  h('div', { class: 'separator' }),
  h('div', { class: 'version' }, '版本 ' + state.version));
}

// ---- update strip and transfer drawer ----

function updateStrip() {
  const u = (state && state.update) || { state: 'idle' };
  let content;
  switch (u.state) {
    case 'available':
      content = [h('span', { class: 'grow' }, '发现新版本 ' + u.version),
        button('下载并安装', () => send({ type: 'download-update' }), { size: 'sm', kind: 'primary', title: '下载并校验后自动关闭客户端、安装并重新启动' })];
      break;
    case 'checking':
      content = h('span', { class: 'status', role: 'status' }, spinner('xs'), '正在检查更新');
      break;
    case 'downloading': {
      const percent = u.total > 0 ? Math.floor(u.done * 100 / u.total) : 0;
      content = h('span', { class: 'status', role: 'status' }, spinner('xs'), '正在下载更新 ' + percent + '%');
      break;
    }
    case 'verifying': content = h('span', { class: 'status', role: 'status' }, '正在校验完整安装包'); break;
    case 'waiting': content = h('span', { class: 'status', role: 'status' }, '等待文件、拖拽或剪贴板交付完成后自动更新'); break;
    case 'installing': content = h('span', { class: 'status', role: 'status' }, '正在准备安装并重新启动'); break;
    case 'up-to-date':
      content = h('span', { class: 'status' }, icon('check'), '当前已是最新版本（' + state.version + '）');
      break;
    case 'failed':
      content = h('span', { class: 'status tone-error' }, u.error || '检查更新失败');
      break;
    default:
      return null;
  }
  return h('footer', { key: 'update', class: 'foot update-strip' }, content);
}

function transferDrawer() {
  const transfers = state.transfers || [];
  const summary = transferSummary(transfers);
  let status;
  if (summary.active > 0) status = summary.active + ' 项进行中';
  else if (summary.waiting > 0) status = summary.waiting + ' 项待接收';
  else if (transfers.length > 0) status = transfers.length + ' 条记录';
  else status = '无传输';
  const idle = summary.active === 0;
  return h('div', { key: 'transfers', class: 'transfers' },
    ui.transfersOpen ? h('div', { class: 'transfer-drawer' },
      transfers.length > 0 ? transferList(transfers) : h('div', { class: 'state compact muted' }, '尚无文件传输')) : null,
    h('button', {
      type: 'button', class: 'transfer-toggle', 'aria-expanded': ui.transfersOpen ? 'true' : 'false',
      onclick: () => { ui.transfersOpen = !ui.transfersOpen; render(); },
    }, h('span', { class: 'label' }, '文件传输'), h('span', { class: 'side muted small' }, status),
    icon(ui.transfersOpen ? 'chevron-down' : 'chevron-up')),
    h('progress', {
      class: 'transfer-summary' + (idle ? ' idle' : ''), max: 10000, value: idle ? 0 : summary.value,
      'aria-label': '文件传输进度',
    }));
}

// ---- entry pages ----

function entryPage(title, text, actions, extra) {
  return h('div', { key: 'entry', class: 'entry' },
    h('h1', null, title), h('p', null, text), extra, h('div', { class: 'actions' }, actions));
}

function signInPage() {
  const notice = state.notice
    ? h('div', { class: 'alert', role: 'alert' }, icon('circle-alert'),
      h('div', { class: 'alert-body' }, h('strong', null, state.notice.title), state.notice.detail ? h('span', null, state.notice.detail) : null))
    : null;
  if (phase() === 'signing-in') {
    const address = state.account.address;
    return h('div', { key: 'entry', class: 'entry' },
      h('h1', null, '登录 Marquen'), h('p', null, '在本机使用项目中机器的应用与终端。'), notice,
      address ? signInAddress(address) : null,
      h('span', { class: 'status', role: 'status' }, spinner('xs'), '请在浏览器中完成登录'),
      h('div', { class: 'actions' },
        button('重新打开浏览器', () => send({ type: 'sign-in' }), { size: 'sm' }),
        button('取消', () => send({ type: 'cancel-sign-in' }), { size: 'sm', kind: 'ghost' })));
  }
  return h('div', { key: 'entry', class: 'entry' },
    h('h1', null, '登录 Marquen'), h('p', null, '在本机使用项目中机器的应用与终端。'), notice,
    button('登录', () => send({ type: 'sign-in' }), { kind: 'primary', block: true }));
}

// The browser could not be opened: the address to open by hand, whole and
// selectable, with a copy button. The sign-in waits for it meanwhile.
let copiedAddress = null;
let copiedAddressTimer = 0;

function signInAddress(address) {
  const copied = copiedAddress === address;
  return h('div', { class: 'sign-in-address' },
    h('span', { class: 'muted small' }, '请复制下面的登录地址，在浏览器中打开以完成登录：'),
    h('div', { class: 'address-row' },
      h('code', { class: 'address mono selectable' }, address),
      button(copied ? '已复制' : '复制地址', () => {
        send({ type: 'copy', text: address });
        copiedAddress = address;
        clearTimeout(copiedAddressTimer);
        copiedAddressTimer = setTimeout(() => { copiedAddress = null; render(); }, 1500);
        render();
      }, { size: 'sm', icon: copied ? 'check' : 'copy', title: '复制登录地址' })));
}

function switchAccount() {
  return button('切换账号', () => send({ type: 'sign-out' }), { kind: 'ghost' });
}

function entryContent() {
  switch (phase()) {
    case 'signed-out':
    case 'signing-in':
      return signInPage();
    case 'not-registered':
      return entryPage('完成注册', '该账号尚未注册 Marquen Cloud。完成注册后即可继续使用。',
        [button('前往注册', () => send({ type: 'open-console' }), { kind: 'primary' }), switchAccount()]);
    case 'agreements':
      return entryPage('确认服务协议', '服务协议已更新，请在控制台确认后继续使用。',
        [button('前往确认', () => send({ type: 'open-console' }), { kind: 'primary' }), switchAccount()]);
    case 'restricted': {
      const [title, text] = RESTRICTED[state.account.status] || ['账号暂不可用', '详情请查看控制台。'];
      return entryPage(title, text, [button('前往控制台', () => send({ type: 'open-console' })), switchAccount()]);
    }
    case 'unavailable':
      return entryPage(state.notice ? state.notice.title : '无法连接 Marquen',
        state.notice && state.notice.detail ? state.notice.detail : '请检查网络连接后重试。',
        [button('重试', () => send({ type: 'recheck' }), { kind: 'primary' })]);
    default:
      return null;
  }
}

// ---- project chooser and switcher ----

function projectRow(p, inSwitcher) {
  const choosing = state.selecting === p.id;
  return h('button', {
    key: 'project:' + p.id, type: 'button', class: 'row' + (p.current ? ' current' : '') + (choosing ? ' busy' : ''),
    disabled: p.suspended || !!state.selecting,
    onclick: () => {
      if (p.current) {
        if (inSwitcher) closeSwitcher();
      } else {
        send({ type: 'choose-project', id: p.id });
      }
    },
  },
  h('span', { class: 'mark-letter' }, initial(p.name)),
  h('span', { class: 'label' }, h('span', { class: 'name' + (p.current ? ' strong' : '') }, p.name)),
  p.suspended ? h('span', { class: 'badge' }, '已暂停') : null,
  choosing ? spinner('xs') : p.current ? icon('check') : null,
  h('span', { class: 'side', title: '您的身份' }, p.role));
}

function projectListing(inSwitcher) {
  const projects = state.projects;
  const search = searchRow({
    key: 'project-search', placeholder: '搜索项目', 'aria-label': '搜索项目', value: ui.projectQuery,
    oninput: (event) => {
      const text = event.target.value;
      ui.projectQuery = text;
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => send({ type: 'search-projects', keyword: text.trim() }), SEARCH_DELAY_MS);
    },
    onkeydown: (event) => {
      if (event.key !== 'Enter' || event.isComposing) return;
      event.preventDefault();
      clickFirstRow(event.target.closest('.switcher') || event.target.closest('.surface'));
    },
  });
  let body;
  if (!projects.loaded && projects.items.length === 0) {
    body = placeholderRows(inSwitcher ? 4 : 5, false);
  } else if (projects.items.length === 0 && !projects.loading) {
    if (inSwitcher) {
      body = h('div', { class: 'state compact muted' }, projects.keyword ? '无匹配项目' : '暂无项目');
    } else if (projects.keyword) {
      body = h('div', { class: 'state' }, h('h2', null, '无匹配项目'), h('p', null, '请调整搜索条件。'));
    } else {
      body = h('div', { class: 'state' }, h('h2', null, '暂无项目'), h('p', null, '可在控制台创建项目或接受邀请。'),
        button('前往控制台', () => send({ type: 'open-console' })));
    }
  } else {
    body = h('div', { class: 'list' }, projects.items.map((p) => projectRow(p, inSwitcher)),
      projects.loaded && projects.loading && projects.has_more
        ? h('div', { key: 'more', class: 'skeleton-row loading-more', 'aria-busy': 'true' }, spinner('xs')) : null);
  }
  return [
    search,
    projects.error ? h('div', { class: 'notice error', role: 'alert' }, icon('circle-alert'), projects.error) : null,
    h('div', {
      class: 'scroll',
      onscroll: (event) => {
        const el = event.currentTarget;
        if (el.scrollTop + el.clientHeight >= el.scrollHeight - 80 && state.projects.has_more && !state.projects.loading) {
          send({ type: 'more-projects' });
        }
      },
    }, body),
  ];
}

function switcher() {
  return h('div', {
    key: 'switcher', class: 'popover switcher' + (ui.leaving === 'projects' ? ' leaving' : ''),
    role: 'dialog', 'aria-label': '切换项目',
  }, projectListing(true));
}

// ---- the machine list ----

function rowStatus(m) {
  if (!m.online) return statusLine('neutral', '离线');
  if (!m.desktop && m.terminal) return statusLine('success', '在线');
  if (!m.desktop) return statusLine(null, '不支持会话');
  switch (connectionOf(m)) {
    case 'connected': return statusLine('success', '已连接', 'connected');
    case 'connecting': return h('span', { class: 'status' }, connectingMark('连接中'), '连接中');
    case 'reconnecting': return h('span', { class: 'status' }, connectingMark('正在重新连接'), '正在重新连接');
    case 'failed': return statusLine('error', '连接失败');
    default: return statusLine('success', '在线');
  }
}

function openMachine(m) {
  ui.machine = m.id;
  ui.query = '';
  ui.enterPending = false;
  dropMenu();
  ui.page = null;
  ui.draft = null;
  const c = connectionOf(m);
  if (m.desktop && (c === 'idle' || c === 'failed')) send({ type: 'connect', machine: m.id });
  render();
  focusWithoutScroll(document.querySelector('.page .search input'));
}

function goBack() {
  ui.machine = null;
  dropMenu();
  ui.page = null;
  ui.draft = null;
  render();
  const page = document.querySelector('.page');
  if (page) focusWithoutScroll(enabledRows(page)[0]);
}

function machineRow(m) {
  const usable = machineUsable(m);
  const showHost = m.hostname && m.hostname !== m.name;
  return h('button', {
    key: 'machine:' + m.id, type: 'button', class: 'row two-lines' + (connectionOf(m) === 'connected' ? ' current' : ''),
    disabled: !usable, title: usable ? null : (m.online ? '该机器暂不支持远程会话' : '机器离线'),
    onclick: () => openMachine(m),
  },
  icon('monitor'),
  h('span', { class: 'label' }, h('span', { class: 'name' }, m.name), showHost ? h('span', { class: 'small muted' }, m.hostname) : null),
  rowStatus(m),
  usable ? icon('chevron-right', 'chevron') : null);
}

function machineListPage() {
  const list = machines();
  if (!list && state.machines_error) {
    const e = state.machines_error;
    return h('div', { class: 'state', role: 'alert' },
      icon('circle-alert', 'failure-icon'), h('h2', null, '无法获取机器列表'), h('p', null, e.text), failureDetail(e),
      button('重试', () => send({ type: 'refresh-machines' }), { icon: 'refresh-cw' }));
  }
  if (!list) return placeholderRows(4, true);
  if (list.length === 0) {
    return h('div', { class: 'state' }, h('h2', null, '尚未添加机器'), h('p', null, '机器安装 Norla 并加入项目后将显示在此处。'),
      button('添加机器', () => send({ type: 'add-machine' }), { icon: 'plus' }));
  }
  return h('div', { class: 'scroll' }, h('div', { class: 'list' }, list.map(machineRow)));
}

// ---- a machine's page ----

function connectionLine(m) {
  if (!m.online) return statusLine('neutral', '离线');
  if (!m.desktop) return null;
  switch (connectionOf(m)) {
    case 'connecting': return h('span', { class: 'status' }, connectingMark('连接中'), '连接中');
    case 'reconnecting': return h('span', { class: 'status' }, connectingMark('正在重新连接'), '正在重新连接');
    case 'failed': return statusLine('error', '连接失败');
    default: return null;
  }
}

function machineMenu(m) {
  const c = connectionOf(m);
  const live = c === 'connected' || c === 'connecting' || c === 'reconnecting';
  const leaving = ui.leaving === 'menu' ? ' leaving' : '';
  const style = 'top: 88px; right: 8px; width: 200px';
  if (ui.confirmEnd) {
    return h('div', { key: 'menu:confirm', class: 'menu' + leaving, role: 'dialog', 'aria-label': '结束会话', style },
      h('div', { class: 'confirm' },
        h('strong', null, '结束会话'),
        h('p', { class: 'small muted' }, '将关闭您在 ' + m.name + ' 上打开的所有应用。'),
        h('div', { class: 'actions' },
          button('取消', () => closeMenu(), { size: 'sm', kind: 'ghost' }),
          button('结束会话', () => { closeMenu(); send({ type: 'end-session', machine: m.id }); },
            { size: 'sm', kind: 'danger', key: 'confirm-end' }))));
  }
  const forwards = m.forwards.length;
  return h('div', { key: 'menu:machine', class: 'menu' + leaving, role: 'menu', style },
    live
      ? menuItem('断开连接', 'unplug', closeThenSend({ type: 'disconnect', machine: m.id }))
      : menuItem('连接', 'monitor', closeThenSend({ type: 'connect', machine: m.id })),
    c === 'connected'
      ? menuItem('结束会话', 'circle-stop', () => {
        ui.confirmEnd = true;
        render();
        focusWithoutScroll(document.querySelector('.menu .confirm .btn.danger'));
      }, { tone: 'error' })
      : null,
    h('div', { class: 'separator' }),
    menuItem('端口转发与 SSH 代理', 'arrow-right-left', () => {
      dropMenu();
      ui.page = 'forwarding';
      ui.draft = null;
      render();
      if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    }, { side: forwards > 0 ? String(forwards) : null }),
    menuItem('在控制台中查看', 'arrow-up-right', closeThenSend({ type: 'open-machine', machine: m.id })));
}

function lowerZh(text) {
  return String(text).toLocaleLowerCase('zh-CN');
}

function launcherModel(m) {
  const term = lowerZh(ui.query.trim());
  const matches = (text) => !term || lowerZh(text).includes(term);
  const windows = m.windows.filter((w) => matches(w.title));
  const terminals = m.terminals.filter((t) => matches(t.title || '终端'));
  const apps = m.desktop && m.applications ? m.applications.filter((a) => !term || a.search.includes(term)) : [];
  const newTerminal = m.terminal && matches(TERMINAL_WORDS);
  const c = connectionOf(m);
  const listing = m.desktop && !m.applications && (c === 'connecting' || c === 'reconnecting');
  let first = null;
  if (newTerminal && apps.length === 0) first = () => send({ type: 'open-terminal', machine: m.id });
  else if (apps.length > 0) first = () => launch(m, apps[0]);
  else if (windows.length > 0) first = () => activateWindow(m, windows[0]);
  else if (terminals.length > 0) first = () => send({ type: 'activate-terminal', terminal: terminals[0].id });
  return { term, windows, terminals, apps, newTerminal, listing, first };
}

function launch(m, app) {
  if (m.launching) return;
  send({ type: 'launch', machine: m.id, application: app.id });
}

function activateWindow(m, w) {
  send({ type: 'activate-window', machine: m.id, window: w.id });
  send({ type: 'hide' });
}

function applicationsPart(m, model) {
  if (!m.desktop) return null;
  const c = connectionOf(m);
  if (!m.applications) {
    if (c === 'idle') {
      return h('div', { key: 'apps-connect', class: 'state compact' }, h('span', { class: 'muted grow' }, '连接后可使用该机器的应用。'),
        button('连接', () => send({ type: 'connect', machine: m.id }), { size: 'sm', kind: 'primary' }));
    }
    if (c === 'failed') {
      const e = m.connection.error || {};
      return h('div', { key: 'apps-failed', class: 'state compact failure', role: 'alert' },
        h('div', { class: 'alert-body grow' }, h('span', { class: 'tone-error' }, e.text || ''), failureDetail(e)),
        button('重试', () => send({ type: 'connect', machine: m.id }), { size: 'sm' }));
    }
    return h('div', { key: 'apps-loading' }, placeholderRows(6, false));
  }
  if (model.term && model.apps.length === 0) return null;
  if (model.apps.length === 0) return h('div', { key: 'apps-none', class: 'state compact muted' }, '该机器暂无可启动的应用。');
  return model.apps.map((a) => {
    const launching = m.launching === a.id;
    return h('button', {
      key: 'app:' + a.id, type: 'button', class: 'row' + (launching ? ' busy' : ''), title: a.description || null,
      disabled: !!m.launching, onclick: () => launch(m, a),
    }, drawnIcon(a.icon, 'app-window'), h('span', { class: 'label' }, h('span', { class: 'name' }, a.name)),
    launching ? spinner('xs') : h('span', { class: 'side' }, a.description));
  });
}

function terminalSide(t) {
  switch (t.connection.state) {
    case 'connecting': return h('span', { class: 'side' }, connectingMark('正在连接'), '正在连接');
    case 'reconnecting': return h('span', { class: 'side' }, connectingMark('正在重新连接'), '正在重新连接');
    case 'ended': return h('span', { class: 'side' }, t.connection.text || '');
    default: return null;
  }
}

function launcher(m) {
  const model = launcherModel(m);
  if (ui.enterPending && !model.listing) {
    ui.enterPending = false;
    if (model.first) queueMicrotask(model.first);
  }
  const appsPart = applicationsPart(m, model);
  const hasApps = Array.isArray(appsPart) ? appsPart.length > 0 : !!appsPart;
  const desktopParts = model.windows.length > 0 || hasApps;
  const items = [];
  if (model.newTerminal) {
    items.push(h('button', {
      key: 'new-terminal', type: 'button', class: 'row', title: '在新窗口中打开该机器的终端',
      onclick: () => send({ type: 'open-terminal', machine: m.id }),
    }, icon('square-terminal'), h('span', { class: 'label' }, h('span', { class: 'name' }, '新建终端')), h('span', { class: 'side' }, '独立的终端会话')));
  }
  for (const t of model.terminals) {
    items.push(h('button', {
      key: 'terminal:' + t.id, type: 'button', class: 'row', onclick: () => send({ type: 'activate-terminal', terminal: t.id }),
    }, icon('square-terminal'), h('span', { class: 'label' }, h('span', { class: 'name' }, t.title || '终端')), terminalSide(t)));
  }
  if ((model.newTerminal || model.terminals.length > 0) && desktopParts) items.push(h('div', { key: 'split', class: 'divider' }));
  if (model.windows.length > 0) {
    items.push(h('div', { key: 'group:windows', class: 'group' }, '窗口'));
    for (const w of model.windows) {
      items.push(h('button', { key: 'window:' + w.id, type: 'button', class: 'row', onclick: () => activateWindow(m, w) },
        drawnIcon(w.icon, 'app-window'), h('span', { class: 'label' }, h('span', { class: 'name' }, w.title || '无标题'))));
    }
    if (hasApps) items.push(h('div', { key: 'group:apps', class: 'group' }, '应用'));
  }
  if (appsPart) items.push(appsPart);
  const c = connectionOf(m);
  const failure = m.desktop && c === 'failed' && m.applications ? m.connection.error : null;
  return [
    searchRow({
      key: 'launcher-search:' + m.id, placeholder: '查找应用', 'aria-label': '查找应用', value: ui.query,
      oninput: (event) => {
        ui.query = event.target.value;
        ui.enterPending = false;
        render();
      },
      onkeydown: (event) => {
        if (event.key !== 'Enter' || event.isComposing) return;
        event.preventDefault();
        const now = launcherModel(m);
        if (now.listing && now.term) {
          ui.enterPending = true;
          render();
        } else if (now.first) {
          now.first();
        }
      },
    }, ui.enterPending ? connectingMark('连接后打开第一个结果') : null),
    failure ? h('div', { class: 'notice error', role: 'alert' }, icon('circle-alert'), h('span', { class: 'grow' }, failure.text), failureDetail(failure)) : null,
    m.notice ? h('div', { class: 'notice' + (m.notice.failed ? ' error' : '') }, icon(m.notice.failed ? 'circle-alert' : 'check'), m.notice.text) : null,
    h('div', { class: 'scroll' }, h('div', { class: 'list' }, items.length > 0 ? items : h('div', { class: 'state compact muted' }, '未找到应用'))),
  ];
}

function machinePage(m, only) {
  return [
    h('div', { class: 'bar' },
      only ? null : iconButton('chevron-left', '所有机器', goBack),
      h('span', { class: 'machine-name' }, m.name),
      connectionLine(m),
      h('span', { class: 'spacer' }),
      iconButton('ellipsis', '更多', (event) => toggleMenu('machine', event.currentTarget), { expanded: ui.menu === 'machine', menu: 'machine' })),
    ui.menu === 'machine' ? machineMenu(m) : null,
    launcher(m),
  ];
}

// ---- forwarding ----

function readAddress(text, allowZero) {
  const t = text.trim();
  let host;
  let port;
  let match = /^(\[[0-9A-Fa-f:.]+\]):([0-9]+)$/.exec(t);
  if (match) {
    host = match[1];
    port = match[2];
  } else if ((match = /^([0-9.]+|localhost):([0-9]+)$/.exec(t))) {
    host = match[1] === 'localhost' ? '127.0.0.1' : match[1];
    port = match[2];
    const parts = host.split('.');
    if (parts.length !== 4 || !parts.every((p) => /^([0-9]|[0-9]{2}|[12][0-9]{2})$/.test(p) && Number(p) <= 255)) return null;
  } else if (/^[0-9]+$/.test(t)) {
    host = '127.0.0.1';
    port = t;
  } else {
    return null;
  }
  if (port.length < 1 || port.length > 5) return null;
  const value = Number(port);
  if (value > 65535 || (value === 0 && !allowZero)) return null;
  return host + ':' + value;
}

function leaveForwarding() {
  ui.page = null;
  ui.draft = null;
  render();
  keyboardEntry();
}

function openForm() {
  ui.draft = { direction: 'local', protocol: 'tcp', listen: '', target: '', error: null };
  render();
  focusWithoutScroll(document.querySelector('.forward-form input'));
}

function closeForm() {
  ui.draft = null;
  render();
  const page = document.querySelector('.page');
  const rows = page ? enabledRows(page) : [];
  focusWithoutScroll(rows[rows.length - 1]);
}

function addForward(m) {
  const d = ui.draft;
  const listen = readAddress(d.listen, true);
  if (!listen) {
    d.error = { field: 'listen', text: '监听地址应为端口，或 IP 地址:端口。' };
  } else {
    const target = readAddress(d.target, false);
    if (!target) {
      d.error = { field: 'target', text: '目标地址应为端口（1–65535），或 IP 地址:端口。' };
    } else if (m.forwards.some((f) => f.rule.direction === d.direction && f.rule.protocol === d.protocol &&
        f.rule.listen === listen && f.rule.target === target)) {
      d.error = { field: 'listen', text: '该转发已存在。' };
    } else {
      send({ type: 'add-forward', machine: m.id, rule: { direction: d.direction, protocol: d.protocol, listen, target } });
      ui.draft = null;
      render();
      return;
    }
  }
  render();
  focusWithoutScroll(document.querySelector('.forward-form [data-field="' + d.error.field + '"]'));
}

function forwardStateText(state) {
  switch (state.state) {
    case 'waiting': return ['连接该机器后生效', null];
    case 'preparing': return ['正在建立', null];
    case 'active': return [state.connections > 0 ? '已生效 · ' + state.connections + ' 个连接' : '已生效', 'success'];
    case 'failed': return [state.error || '', 'error'];
    default: return ['', null];
  }
}

function forwardRow(m, f) {
  const local = f.rule.direction === 'local';
  let listen = f.rule.listen;
  if (listen.endsWith(':0')) {
    listen = f.state.state === 'active' && f.state.bound ? f.state.bound : listen.slice(0, -2) + ':任意端口';
  }
  const line = (local ? '本机 ' : '机器 ') + listen + ' → ' + (local ? '机器 ' : '本机 ') + f.rule.target;
  const [text, tone] = forwardStateText(f.state);
  const key = [f.rule.direction, f.rule.protocol, f.rule.listen, f.rule.target].join('|');
  return h('div', { key: 'forward:' + key, class: 'row two-lines forward' },
    icon('arrow-right-left'),
    h('span', { class: 'label' }, h('span', { class: 'name mono small', title: line }, line),
      h('span', { class: 'small' + (tone ? ' tone-' + tone : ' muted') }, f.rule.protocol.toUpperCase() + ' · ' + text)),
    iconButton('trash-2', '删除该转发', () => send({ type: 'remove-forward', machine: m.id, rule: f.rule }), { size: 'xs' }));
}

function forwardForm(m) {
  const d = ui.draft;
  const local = d.direction === 'local';
  const field = (name, label) => h('label', { class: 'field' }, h('span', { class: 'small muted' }, label),
    h('input', {
      key: 'field:' + name, class: 'input', type: 'text', spellcheck: 'false', autocomplete: 'off', 'data-field': name,
      placeholder: '端口，或 IP 地址:端口', value: d[name], 'aria-invalid': d.error && d.error.field === name ? 'true' : null,
      oninput: (event) => {
        d[name] = event.target.value;
        if (d.error && d.error.field === name) d.error = null;
        render();
      },
      onkeydown: (event) => {
        if (event.key === 'Enter' && !event.isComposing) {
          event.preventDefault();
          addForward(m);
        }
      },
    }));
  return h('div', { key: 'form', class: 'forward-form' },
    h('div', { class: 'field-row' }, h('span', { class: 'small muted' }, '方向'),
      segmented('方向', d.direction, [['local', '本机 → 机器'], ['remote', '机器 → 本机']], (v) => { d.direction = v; render(); })),
    h('div', { class: 'field-row' }, h('span', { class: 'small muted' }, '协议'),
      segmented('协议', d.protocol, [['tcp', 'TCP'], ['udp', 'UDP']], (v) => { d.protocol = v; render(); })),
    field('listen', local ? '本机监听地址' : '机器监听地址'),
    field('target', local ? '机器上的目标地址' : '本机上的目标地址'),
    d.error
      ? h('p', { class: 'small tone-error', role: 'alert' }, d.error.text)
      : h('p', { class: 'small muted' }, local ? '连接本机的监听地址，即经该机器连接到目标。' : '连接该机器的监听地址，即经本机连接到目标。'),
    h('div', { class: 'actions' },
      button('取消', closeForm, { size: 'sm', kind: 'ghost' }),
      button('添加', () => addForward(m), { size: 'sm', kind: 'primary' })));
}

function forwardingPage(m) {
  const agent = m.ssh_agent;
  let agentLine;
  if (agent.enabled) {
    const known = AGENT_STATES[agent.state.state];
    agentLine = known
      ? h('span', { class: 'small' + (known[1] ? ' tone-' + known[1] : ' muted') }, known[0])
      : h('span', { class: 'small tone-error' }, agent.state.error || '');
  } else {
    agentLine = h('span', { class: 'small muted' }, '会话中的程序可使用本机的 SSH 密钥签名，私钥不离开本机。');
  }
  const toggleAgent = () => send({ type: 'set-ssh-agent', machine: m.id, enabled: !agent.enabled });
  const items = [
    h('div', { key: 'group:agent', class: 'group' }, 'SSH 代理'),
    h('button', { key: 'agent', type: 'button', class: 'row two-lines', onclick: toggleAgent },
      icon('key-round'), h('span', { class: 'label wrap' }, h('span', { class: 'name' }, '转发本机 SSH 代理'), agentLine),
      switchControl(agent.enabled, toggleAgent, '转发本机 SSH 代理')),
    h('div', { key: 'group:forwards', class: 'group' }, '端口转发'),
    m.forwards.map((f) => forwardRow(m, f)),
  ];
  if (m.forwards.length === 0 && !ui.draft) {
    items.push(h('div', { key: 'no-forwards', class: 'state compact muted small' }, '尚未添加端口转发。连接该机器后，转发随会话生效。'));
  }
  items.push(ui.draft ? forwardForm(m)
    : h('button', { key: 'add-forward', type: 'button', class: 'row', onclick: openForm }, icon('plus'),
      h('span', { class: 'label' }, h('span', { class: 'name' }, '添加端口转发'))));
  return [
    h('div', { class: 'bar' },
      iconButton('chevron-left', '返回', leaveForwarding),
      h('span', { class: 'machine-name' }, '端口转发与 SSH 代理'),
      h('span', { class: 'spacer' }),
      h('span', { class: 'small muted side-name' }, m.name)),
    h('div', { class: 'scroll' }, h('div', { class: 'list' }, items)),
  ];
}

// ---- the frame ----

function projectPage() {
  const m = openedMachine();
  const only = onlyMachine();
  let name = 'machines';
  let depth = 0;
  if (m) {
    name = (ui.page === 'forwarding' ? 'forwarding' : 'machine') + ':' + m.id;
    depth = (only ? 0 : 1) + (ui.page === 'forwarding' ? 1 : 0);
  }
  const key = state.project.id + '/' + name;
  if (key !== motion.key) {
    let style = '';
    if (motion.key !== null) {
      const sameProject = motion.key.startsWith(state.project.id + '/');
      if (!sameProject) style = 'fade';
      else if (depth > motion.depth) style = 'forward';
      else if (depth < motion.depth) style = 'back';
      else style = 'fade';
    }
    motion = { key, depth, style };
  }
  const under = ui.view === 'projects' && ui.leaving !== 'projects';
  let content;
  if (m && ui.page === 'forwarding') content = forwardingPage(m);
  else if (m) content = machinePage(m, only);
  else content = machineListPage();
  return h('div', { key: 'page:' + key, class: 'page' + (motion.style ? ' ' + motion.style : '') + (under ? ' under' : '') }, content);
}

function surface(tall, children) {
  return h('div', { key: 'surface', class: 'surface' + (tall ? ' tall' : ''), ref: reportHeight }, children);
}

function render() {
  let tree;
  if (!state) {
    tree = surface(true, [topBar(), placeholderRows(5, true)]);
  } else if (phase() === 'starting') {
    tree = surface(true, [topBar(), placeholderRows(5, true), h('span', { class: 'spacer' }), updateStrip()]);
  } else if (!isUsable()) {
    tree = surface(false, [topBar(), entryContent(), updateStrip()]);
  } else if (!state.project) {
    tree = surface(true, [
      topBar(),
      ui.menu === 'account' ? accountMenu() : null,
      h('div', { key: 'chooser', class: 'page chooser' }, projectListing(false)),
      updateStrip(),
      transferDrawer(),
    ]);
  } else {
    tree = surface(true, [
      topBar(),
      ui.menu === 'account' ? accountMenu() : null,
      projectPage(),
      ui.view === 'projects' ? switcher() : null,
      updateStrip(),
      transferDrawer(),
    ]);
  }
  patch(document.body, tree);
}

window.marquen = {
  show(next) {
    const previous = state;
    state = next;
    follow(previous, next);
    render();
  },
  icons(more) {
    if (more && typeof more === 'object') Object.assign(iconTable, more);
    render();
  },
  revealed() {
    dropMenu();
    render();
    keyboardEntry();
  },
};

render();
send({ type: 'ready' });
